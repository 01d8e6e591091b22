// Mounted volumes on Linux: the kernel's mount table (/proc/self/mountinfo), sizes and the read-only flag
// from statvfs, and the file-system label and UUID from udev's /dev/disk/by-label and /dev/disk/by-uuid
// links. Both profiles use it: on a Mac-shaped test world the drives are simply mounted under /Volumes.
#pragma once

#include "platform/services.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace larkspin::platform::linux_os {

struct MountTableOptions {
    std::string mountInfo = "/proc/self/mountinfo";
    std::string byUuid = "/dev/disk/by-uuid";
    std::string byLabel = "/dev/disk/by-label";
    std::string sysBlock = "/sys/dev/block"; // MAJOR:MINOR links to each block device's sysfs folder
    // When not empty, only mount points at or below one of these folders are listed. statvfs on a
    // mount that nobody asked about can hang for minutes on a network share whose server went away, so
    // hosts pass the places where drives are mounted.
    std::vector<std::string> within;
};

class MountTable final : public Volumes {
  public:
    explicit MountTable(MountTableOptions options = {});
    // In the kernel's order; a mount point mounted over keeps its first place and shows the mount on top.
    std::vector<Volume> mounted() override;

  private:
    MountTableOptions options_;
};

// One line of mountinfo, with the escapes of its path fields decoded.
struct MountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string root; // the folder of the file system that is mounted
    std::string mountPoint;
    std::string mountOptions; // per-mount options: "rw,nosuid,…"
    std::string fsType;
    std::string source;       // the device or share, as the file system names it
    std::string superOptions; // per-file-system options
};

// Lines that do not have the documented shape are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The kernel writes space, tab, newline and backslash in mountinfo's path fields as "\" and three octal
// digits ("\040"); anything else stays as it is.
std::string decodeMountField(std::string_view field);

// udev writes bytes that are unsafe in a file name as "\x" and two hex digits ("My\x20Disk").
std::string decodeUdevName(std::string_view name);

} // namespace larkspin::platform::linux_os
