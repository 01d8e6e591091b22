// Connected drives as the cleaner sees them.
#pragma once

#include "platform/services.hpp"

#include <optional>
#include <string_view>

namespace larkspin::Drives {

// The writable connected drive that holds path (strictly below its mount point), or nothing. A drive
// counts when the platform's volume service lists it, it is not read-only, and it is mounted one level
// below one of the places where drives are mounted. A path inside the drive's own bookkeeping folders
// at its root (Trash, search index, event log, version store, backups) answers nothing, whatever its
// letter case.
std::optional<platform::Volumes::Volume> writableDrive(std::string_view path);

} // namespace larkspin::Drives
