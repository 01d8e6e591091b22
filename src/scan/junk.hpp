// The junk catalogue's places, per profile, and the bounded walk used on connected drives. The two
// section bodies, scanJunk and scanJunkOnDrive, are declared beside the Scanner.
#pragma once

#include "base/text.hpp"
#include "platform/places.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspin {

class Scanner;

namespace junk {

// One developer folder that is offered whole when it grows past 4,999,999 bytes.
struct DevFolder {
    std::string path;
    std::string note;
    std::string risk; // "safe" or "review"
};

// Where the catalogue looks. Every profile fills the same table; a folder left empty is a place that
// system does not have, and it yields nothing. Folders outside the home (the shared caches, the system
// logs) are fields like the others so that tests can point them at temporary folders.
struct Places {
    std::string appCaches;                  // one child folder per app
    std::vector<std::string> appCacheSkips; // names in appCaches that are never offered
    std::string sharedCaches;               // caches of every account; removing them needs an administrator
    std::string developer;                  // the progress label of the developer step
    std::vector<DevFolder> devFolders;      // in the order they are offered
    std::string deviceBackups;              // one child folder per backed-up phone or tablet
    std::string trash;                      // the user's Trash, whose children are the trashed items
    std::string appLogs;
    std::string systemLogs; // rotated system log archives; root-owned
    std::string mailDownloads;
    std::string tempFiles;  // the user's own temporary folder
    std::string userCache;  // the hidden per-user cache folder
    std::string containers; // one sandbox folder per app
    // File-system type names (lower case) of drives formatted for Windows.
    std::vector<std::string> windowsFileSystems;
    // Folder names at a drive's root that the drive walk never enters, compared lower-cased: exact names,
    // and name prefixes.
    std::vector<std::string> driveSystemNames;
    std::vector<std::string> driveSystemPrefixes;
};

// The table for a platform's places.
Places placesFor(const platform::Places& places);

// The table scans use: placesFor(platform::places()), unless a test put its own in place. Tests reset it
// with nothing.
Places currentPlaces();
void setPlacesForTesting(std::optional<Places> places);

// The folders at a drive's root that belong to the system (lower-cased): its Trash, search index, event
// log, version store, temporary items and backups.
inline constexpr std::array<std::string_view, 7> driveSystemFolders = {
    ".trashes",        ".spotlight-v100",  ".fseventsd",    ".documentrevisions-v100",
    ".temporaryitems", "backups.backupdb", ".mobilebackups"};

// One regular file the drive walk found.
struct DriveFile {
    const std::string& path;
    std::string_view name;
    std::int64_t bytes; // allocated
    text::TimePoint modified;
};
using DriveVisitor = std::function<void(const DriveFile&)>;

// The share of its section's progress a drive walk reports over: from `start`, growing by up to `span`
// as the bytes seen approach the drive's used space.
struct WalkProgress {
    double start = 0.1;
    double span = 0.85;
};

// Walks a drive from root without following links: hidden entries are visited, the contents of
// packages (app bundles and the like) are not, nor the system folders at the drive's first level.
// Folders deeper than maxDepth are listed but not entered. Checks cancellation and reports progress
// every 2,048 entries (throws Cancelled) and stops after 400,000 entries. Calls visitor for every
// regular file. Returns the number of entries seen.
std::int64_t walkDrive(Scanner& scanner, const std::string& root, int maxDepth, const DriveVisitor& visitor,
                       WalkProgress progress = {});

// Whether a rotated log archive's name ends in .gz, .bz2, .xz or .zip, or in a dot followed by digits.
bool isLogArchiveName(std::string_view name);

} // namespace junk
} // namespace larkspin
