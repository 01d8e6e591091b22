// The path guard: the rules that decide which paths may ever be touched, applied when an item is found
// and again immediately before it is acted on. Comparisons use the folded form of a path; the path that
// is acted on is the cleaned one.
#pragma once

#include "base/paths.hpp"
#include "base/result.hpp"

#include "platform/files.hpp"
#include "platform/moves.hpp"
#include "platform/places.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace larkspin::Guard {

// The pure path and word rules live below every engine; the guard answers for them too, so that callers
// ask one place.
using paths::asQuote;
using paths::cleanPath;
using paths::fold;
using paths::id;
using paths::isInside;
using paths::isPlainText;
using paths::isSafeLabel;
using paths::shQuote;
using platform::hasLinkInParents;

struct Removable {
    std::optional<std::string> path; // the cleaned path when accepted
    std::string reason;              // empty when accepted
    // The folder holding the item as the check found it (reached without following a link); the move
    // refuses any other folder found at that path later. Empty when the folder could not be opened.
    std::optional<platform::FolderId> folder;
};
// The protected and allowed places, built from the installed platform's places on first use and built
// again after another platform is installed. Entries are cleaned paths; the folded lists hold the same
// entries passed through fold, which is what paths are compared against.
struct Lists {
    unsigned generation = 0;
    platform::Profile profile = platform::Profile::Mac;
    std::string home;
    std::vector<std::string> neverTouch;       // exact paths refused; paths below them are not affected
    std::vector<std::string> neverTouchTrees;  // folders whose whole subtree is refused
    std::vector<std::string> allowedRoots;     // cleaning happens only strictly inside one of these
    std::vector<std::string> privilegedParents; // folders in which a privileged move may act on any item
    std::unordered_set<std::string> neverTouchFolded;
    std::vector<std::string> neverTouchTreesFolded; // the trees, then a few folded extras
    std::vector<std::string> allowedRootsFolded;
    std::vector<std::string> volumeRootsFolded;     // where connected drives are mounted
};
std::shared_ptr<const Lists> lists();

// The gate every removal passes. Reasons: "Not a valid path", "Protected folder", "Protected location",
// "Outside the folders Larkspin cleans", "The path goes through a link, so it was skipped for safety".
Removable checkRemovable(std::string_view path);

// True when path is safe to hand to a root process: every ancestor a root-owned folder that neither
// group nor others can write, and the item itself not a link.
bool rootSecure(std::string_view path);

// True when a privileged step may move this item.
bool adminMoveAllowed(std::string_view path);

// Moves the item to the user's Trash (the platform decides how) and returns where it went. When
// errorNumber is given it receives the errno of a failure (EACCES or EPERM: not allowed), or 0. Pass
// checkRemovable's folder as approvedFolder: a folder swapped in since the check is refused (ESTALE).
Result<std::string> trash(const std::string& path, int* errorNumber = nullptr,
                          const std::optional<platform::FolderId>& approvedFolder = std::nullopt);

struct RunResult {
    int status = -1;    // exit status; -1 when the launch failed; 128 + signal when killed
    std::string output; // stdout and stderr together, invalid UTF-8 repaired
};
// Runs a system tool with a fixed environment (PATH, LANG, HOME), stdin from /dev/null, stdout and
// stderr on one pipe, killed when it outlives the time limit.
RunResult run(const std::string& executable, const std::vector<std::string>& arguments,
              std::chrono::seconds timeout = std::chrono::seconds(120));

} // namespace larkspin::Guard
