// Connected drives and picked folders as scan targets, and the small path questions the cleaner asks
// about drives. Process-wide state (the picked folders and the two tool caches) sits behind one lock that
// is never held while a child process runs.
#pragma once

#include "base/json.hpp"
#include "platform/services.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace larkspin::Drives {

// A connected drive worth offering as a scan target.
struct Drive {
    std::string id;   // "d" + Guard::id over the UUID, or over the path when there is no UUID
    std::string uuid; // empty when the volume has none
    std::string name;
    std::string path; // mount point
    bool readOnly = false;
    bool network = false;
    std::int64_t total = 0;
    std::int64_t free = 0;
};

// What a scan is aimed at besides the user's own disk: a connected drive or a folder the user picked.
struct Target {
    std::string id;
    std::string name;
    std::string path;
    std::string kind; // "drive" or "folder"
    bool readOnly = false;
};

// The system tools that tell backup disks and disk images apart (mac profile only). Tests point them at
// scripts of their own.
struct Tools {
    std::string tmutil = "/usr/bin/tmutil";
    std::string hdiutil = "/usr/bin/hdiutil";
    std::chrono::seconds timeout{10};
};
// Replaces the tools and forgets both caches and every picked folder. Tests only.
void resetForTesting(Tools tools = {});

// The drives worth offering, in the order the volume service lists them: mounted one level below one of
// the places where drives are mounted, with a name not starting with ".", existing as a real folder, not
// a backup disk and not a disk image.
std::vector<Drive> connected();

// {"drives": [...], "folders": [...]} for the page.
Json list();

// What the folder picker came back with: a target, or a message, or neither when the user cancelled.
struct Picked {
    std::optional<Target> target;
    std::optional<std::string> message;
};
// Shows the platform's folder picker (main thread) and remembers an allowed choice for this run.
Picked pickFolder();
// The platform-free half of pickFolder: checks a chosen path and remembers it when allowed.
Picked choose(const std::string& path);

inline constexpr std::string_view pickerPrompt = "Scan This Folder";
inline constexpr std::string_view pickerMessage =
    "Choose a folder in your home folder or on a connected drive.";
inline constexpr std::string_view notThatFolderMessage =
    "Larkspin can scan folders in your home folder or on a connected drive, but not that one.";

// The connected drive or still-allowed picked folder with this id; nothing for "mac" (the home folder),
// for a malformed id and for anything no longer there.
std::optional<Target> target(std::string_view id);

// A clean path, with no link on its way, to an existing folder inside the home folder or a connected
// drive and outside every never-touch tree.
bool allowedFolder(std::string_view path);

// Nothing when the target's folder can be listed; otherwise the sentence that tells the user which
// privacy switch to turn on.
std::optional<std::string> readProblem(const Target& target);

// The writable connected drive that holds path (strictly below its mount point), or nothing. A path
// inside the drive's own bookkeeping folders at its root (Trash, search index, event log, version store,
// backups) answers nothing, whatever its letter case.
std::optional<Drive> writableDrive(std::string_view path);

// The user's Trash folder on that drive.
std::string trashFolder(const Drive& drive);

// True when path is the user's own Trash folder on a writable connected drive.
bool isDriveTrash(std::string_view path);

// The path with the home folder written as "~".
std::string tilde(std::string_view path);

// Mount points of Time Machine destinations (cached 60 seconds) and of attached disk images (cached 30
// seconds); empty on the linux profile and whenever the tool fails.
std::set<std::string> timeMachinePaths();
std::set<std::string> diskImagePaths();

// The parsers behind the two sets, over the tools' property-list output (XML or binary).
std::set<std::string> parseTimeMachineMounts(std::string_view plist);
std::set<std::string> parseDiskImageMounts(std::string_view plist);

} // namespace larkspin::Drives
