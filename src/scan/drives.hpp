// Connected drives as the cleaner sees them.
#pragma once

#include "platform/services.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The writable connected drive that holds path (strictly below its mount point), or nothing. A drive
// counts when the platform's volume service lists it, it is not read-only, and it is mounted one level
// below one of the places where drives are mounted. A path inside the drive's own bookkeeping folders
// at its root (Trash, search index, event log, version store, backups) answers nothing, whatever its
// letter case.
std::optional<platform::Volumes::Volume> writableDrive(std::string_view path);

} // namespace larkspin::Drives
