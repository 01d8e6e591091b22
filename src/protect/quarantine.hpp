// Quarantine and restore. A threat's background item is stopped and its files are moved into a box of
// their own together with a note of where each came from; restore puts them back to exactly those
// places. The user's own items go into the data folder's quarantine with a note sealed under the
// keychain key; items for all users go, through the administrator prompt, into a root-owned folder whose
// notes are trusted only while they and their folder are root's and nobody else can write them.
#pragma once

#include "base/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspin::Protect {

struct Outcome {
    bool ok = false;
    std::string message; // empty on success when there is nothing more to say
};

// Quarantines the registered threat id. Only what a scan registered can be quarantined.
Outcome quarantine(const std::string& id);
// Restores one box; nothing is ever replaced at the original places.
Outcome restore(const std::string& box);
// The boxes of both quarantine folders that have a valid note, newest first: {box, name, threat, when}.
Json quarantineList();

struct Manifest {
    Json note;
    std::string dir;
    bool admin = false;
};
// Finds and checks a box's note: a root box first, else a user box with a sealed note that does not
// claim to be a root box.
std::optional<Manifest> manifest(const std::string& box);

// lstat succeeds, the owner is root, neither group nor others may write, and it is not a link.
bool rootOwned(const std::string& path);

// "^[0-9]+-m[0-9a-f]{16}$"
bool isBoxName(std::string_view name);

// The root quarantine folder of the running profile (mac: /Library/Application Support/Larkspin/
// Quarantine; linux: /var/lib/larkspin/quarantine) and the folder above it that the program owns.
std::string rootQuarantine();
std::string rootParent();

// Where restore may put files back, by kind of box. A file is restored only strictly inside one of these
// and never onto one of them; quarantine moves a program only from a place restore can put it back to.
std::vector<std::string> userRestoreRoots();
std::vector<std::string> rootRestoreRoots();
// path is strictly inside one of the roots of its kind (admin: the root box's) and equal to none; on
// linux a user's file may also lie in a hidden folder of the home folder.
bool restorable(std::string_view path, bool admin);

// The shell command lines of the root variants, built for the administrator prompt. Every path is
// quoted with shQuote; exposed so that tests can compare them as exact text.
std::string rootQuarantineCommand(const std::string& box, const std::string& label, const std::string& stop,
                                  const std::vector<std::pair<std::string, std::string>>& moves,
                                  const std::string& noteText);
std::string rootRestoreCommand(const std::string& boxDir,
                               const std::vector<std::pair<std::string, std::string>>& entries);

inline constexpr std::string_view quarantinePrompt =
    "Larkspin needs an administrator password to stop a background item and move it to quarantine.";
inline constexpr std::string_view restorePrompt =
    "Larkspin needs an administrator password to restore a quarantined background item.";
inline constexpr std::string_view outOfDateMessage = "Out of date. Scan again.";
inline constexpr std::string_view refusedMessage = "Refused for safety";
inline constexpr std::string_view noteMessage =
    "This quarantine note is missing or was changed by another program, so Larkspin won't use it";

// Tests only: put the root quarantine folder somewhere else, and the tools quarantine runs.
struct QuarantineTools {
    std::string launchctl = "/bin/launchctl";
    std::string systemctl = "/usr/bin/systemctl";
    std::optional<std::string> rootQuarantine; // default: the profile's
    std::vector<std::string> extraRootRestoreRoots;
};
void resetQuarantineForTesting(QuarantineTools tools = {});

} // namespace larkspin::Protect
