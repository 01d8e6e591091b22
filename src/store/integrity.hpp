// Sealing of the files that later drive actions on the user's files: an HMAC-SHA-256 under a key kept
// only in the user's keychain, so another program that edits them cannot steer what we move or restore.
#pragma once

#include "base/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace larkspin::Integrity {

enum class State { Unknown, Ready, Unavailable };

// Whether keychain reads may show a prompt (the scheduled agent turns this off before the first read).
void setAllowPrompts(bool allow);
bool allowPrompts();

// The 32-byte sealing key, resolved once per process; nothing when the keychain refuses.
std::optional<std::string> key();
bool unavailable();

std::optional<std::string> mac(std::string_view data); // 64 lower-case hex digits
bool verify(std::string_view data, std::string_view mac);
std::optional<std::string> canonical(const Json& value);
std::optional<Json> seal(const Json& value);   // {"json", "mac"}
std::optional<Json> open(const Json& envelope);

// Tests only: forget the resolved key so the next call resolves it again.
void resetForTesting();

} // namespace larkspin::Integrity
