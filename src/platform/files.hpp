// Plain questions about the file system that the layers above ask, so that they make no system call
// of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace larkspin::platform {

// True when a proper ancestor folder of path is a symbolic link.
bool hasLinkInParents(std::string_view path);

// The nearest existing folder above path ("/" at the latest) and the device it lies on.
struct FolderOnDevice {
    dev_t device = 0;
    std::string folder;
};
FolderOnDevice nearestFolderAbove(const std::string& path);

// Bytes an unprivileged writer may still use on the file system holding folder; nothing when it cannot
// be read.
std::optional<std::int64_t> freeBytes(const std::string& folder);

} // namespace larkspin::platform
