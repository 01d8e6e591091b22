// The pure rules for paths and words that every layer compares and quotes with. Nothing here touches
// the file system; the guard (scan) adds the rules that do, and re-exports these under its own name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larkspin::paths {

// Absolute, at most 4095 bytes, no control character, no "." or ".." piece; repeated and trailing
// slashes removed. Nothing for anything else.
std::optional<std::string> cleanPath(std::string_view path);

// NFC, then lower case.
std::string fold(std::string_view text);

// path equals root, or starts with root followed by "/".
bool isInside(std::string_view path, std::string_view root);

// A non-empty label of at most 200 characters from [A-Za-z0-9._-].
bool isSafeLabel(std::string_view text);

// Non-empty, at most max characters, no control character.
bool isPlainText(std::string_view text, std::size_t max);

// One single-quoted shell word; one AppleScript string literal.
std::string shQuote(std::string_view text);
std::string asQuote(std::string_view text);

// kind + the first 16 hex digits of SHA-256(value): stable across runs.
std::string id(std::string_view kind, std::string_view value);

} // namespace larkspin::paths
