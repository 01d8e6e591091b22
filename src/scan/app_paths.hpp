// The list of installed app bundles that the app scans, the uninstaller and (later) the security checks
// all examine, and the allocated size those checks report for a file or folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspin::Protect {

// The app bundles to examine. With a root (a drive's mount point): the root's entries that are real
// folders (links not followed). Without one: each of the platform's app folders (/Applications and
// ~/Applications on a Mac). An entry ending ".app" is taken; an entry beginning "." or named
// "Utilities" is skipped; any other entry is listed one level further and its ".app" entries are taken.
// Root by root, in listing order; an unlistable root is skipped.
std::vector<std::string> appPaths(const std::optional<std::string>& root);

// Allocated bytes of a file, or the sum over everything inside a folder (links count 0, never followed).
std::int64_t size(const std::string& path);

} // namespace larkspin::Protect
