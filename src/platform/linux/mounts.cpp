/*
 * Builds the volume list from the kernel mount table. The file is read whole under a size cap,
 * parsed into MountEntry records and filtered to the requested roots. Each kept entry then gets
 * its UUID and label from udev link folders, its sizes and read-only state from statvfs, and its
 * removability from sysfs. The udev folders are read once per mounted() call and matched by device
 * number or by resolved source path.
 */
#include "platform/linux/mounts.hpp"

#include <charconv>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace larkspin::platform::linux_os {

namespace {

namespace fs = std::filesystem;

// The mount table of a machine with thousands of container mounts stays far below this.
constexpr std::size_t maxTableBytes = 64u << 20;

// Reads in 64 KiB chunks and returns nullopt once the total passes limit, or when the file cannot
// be opened. The gcount check keeps the final short chunk.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string data;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        data.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (data.size() > limit)
            return std::nullopt;
    }
    return data;
}

// Splits only on spaces, and runs of spaces give no empty fields: "a  b" yields a and b.
std::vector<std::string_view> splitSpaces(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ')
            ++i;
        if (i > start)
            fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

bool parseUnsigned(std::string_view text, unsigned& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be an in-range number: "8x", "" and values too large for unsigned all
    // fail.
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool hasOption(std::string_view options, std::string_view wanted) {
    std::size_t start = 0;
    while (start <= options.size()) {
        std::size_t comma = options.find(',', start);
        if (comma == std::string_view::npos)
            comma = options.size();
        if (options.substr(start, comma - start) == wanted)
            return true;
        start = comma + 1;
    }
    return false;
}

// Compares whole path pieces, so "/media/usb" is below "/media" but "/mediax" is not; a root of
// "/" accepts any absolute path.
bool isAtOrBelow(std::string_view path, std::string_view root) {
    if (root == "/")
        return !path.empty() && path.front() == '/';
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0)
        return false;
    return path.size() == root.size() || path[root.size()] == '/';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A link in one of udev's /dev/disk/by-* folders: the name it carries and the device it points to.
struct DiskLink {
    std::string name;            // decoded
    std::string target;          // absolute, lexically normal
    std::optional<dev_t> device; // when the target is a block device
};

std::vector<DiskLink> readDiskLinks(const std::string& folder) {
    std::vector<DiskLink> links;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return links;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string linkPath = folder;
        linkPath += '/';
        linkPath += name;
        std::string target(4096, '\0');
        ssize_t length = readlink(linkPath.c_str(), target.data(), target.size());
        // A result that fills the 4096-byte buffer may be cut off, so that entry is skipped, as
        // are links that cannot be read.
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
            continue;
        target.resize(static_cast<std::size_t>(length));
        // A relative target such as "../../sda1" in /dev/disk/by-uuid is joined to the folder and
        // normalised to "/dev/sda1".
        fs::path resolved = target.front() == '/' ? fs::path(target) : fs::path(folder) / target;
        DiskLink link{decodeUdevName(name), resolved.lexically_normal().string(), std::nullopt};
        struct stat st {};
        // stat follows the link, so st_rdev is the number of the block device it names; a dangling
        // link keeps only its target path.
        if (stat(linkPath.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            link.device = st.st_rdev;
        links.push_back(std::move(link));
    }
    closedir(dir);
    return links;
}

// The names a mount's device is known by: its source as written, and, when it is a path that exists, the
// same path with links resolved (/dev/mapper/x is a link to /dev/dm-0, which is what by-uuid points at).
std::vector<std::string> sourcePaths(const std::string& source) {
    std::vector<std::string> paths;
    if (source.empty() || source.front() != '/')
        return paths;
    paths.push_back(fs::path(source).lexically_normal().string());
    std::error_code error;
    fs::path canonical = fs::canonical(source, error);
    if (!error)
        paths.push_back(canonical.string());
    return paths;
}

// The first link that points at the mount's device, by path or by device number.
const DiskLink* findLink(const std::vector<DiskLink>& links, const MountEntry& entry,
                         const std::vector<std::string>& paths) {
    dev_t device = makedev(entry.major, entry.minor);
    for (const auto& link : links) {
        // Device-number matching is skipped for major 0, so mounts without a block device match
        // only by path.
        if (link.device && entry.major != 0 && *link.device == device)
            return &link;
        for (const auto& path : paths)
            if (link.target == path)
                return &link;
    }
    return nullptr;
}

bool isRemovable(const std::string& sysBlock, const MountEntry& entry) {
    if (entry.major == 0)
        return false; // not a block device (tmpfs, network shares, btrfs subvolumes)
    std::string folder = sysBlock + "/" + std::to_string(entry.major) + ":" + std::to_string(entry.minor);
    // A partition has no flag of its own; its disk, one folder up, has it.
    for (const char* file : {"/removable", "/../removable"}) {
        // Only the first character counts: '1' means removable. A missing or empty file falls
        // through to the disk's file one folder up.
        auto text = readSmallFile(folder + file, 64);
        if (text && !text->empty())
            return text->front() == '1';
    }
    return false;
}

} // namespace

std::string decodeMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash, and the first must be 0–3 so the value fits
        // a byte: "\040" gives 4*8 = 32. Anything else copies the backslash as it is.
        if (field[i] == '\\' && i + 3 < field.size()) {
            char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

std::string decodeUdevName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // "\x20" gives 2*16+0 = 32; an incomplete or non-hex escape is copied unchanged.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
            int high = hexDigit(name[i + 2]), low = hexDigit(name[i + 3]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 3;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;

        // id parent major:minor root mount-point options [optional fields…] - type source super-options
        auto fields = splitSpaces(line);
        // Ten is the minimum: six fixed fields, "-", type, source and super options.
        if (fields.size() < 10)
            continue;
        // The search starts at index 6 because any number of optional fields may sit between the
        // fixed six and "-".
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        // At least type and source must follow the separator; super options may be absent.
        if (dash + 2 >= fields.size())
            continue;

        MountEntry entry;
        std::string_view device = fields[2];
        auto colon = device.find(':');
        // A device field that is not two unsigned numbers joined by a colon drops the line.
        if (colon == std::string_view::npos || !parseUnsigned(device.substr(0, colon), entry.major) ||
            !parseUnsigned(device.substr(colon + 1), entry.minor))
            continue;
        entry.root = decodeMountField(fields[3]);
        entry.mountPoint = decodeMountField(fields[4]);
        entry.mountOptions = std::string(fields[5]);
        entry.fsType = decodeMountField(fields[dash + 1]);
        entry.source = decodeMountField(fields[dash + 2]);
        if (dash + 3 < fields.size())
            entry.superOptions = std::string(fields[dash + 3]);
        if (entry.mountPoint.empty() || entry.mountPoint.front() != '/')
            continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

MountTable::MountTable(MountTableOptions options) : options_(std::move(options)) {}

std::vector<Volumes::Volume> MountTable::mounted() {
    std::vector<Volume> volumes;
    auto table = readSmallFile(options_.mountInfo, maxTableBytes);
    if (!table)
        return volumes;

    std::vector<MountEntry> entries;
    for (auto& entry : parseMountInfo(*table)) {
        // With no roots every entry is kept; otherwise one matching root is enough.
        bool wanted = options_.within.empty();
        for (const auto& root : options_.within)
            if (isAtOrBelow(entry.mountPoint, root))
                wanted = true;
        if (wanted)
            entries.push_back(std::move(entry));
    }
    // Returning here avoids reading the udev folders when no entry is kept.
    if (entries.empty())
        return volumes;

    auto uuids = readDiskLinks(options_.byUuid);
    auto labels = readDiskLinks(options_.byLabel);
    std::map<std::string, std::size_t> place; // mount point → index in volumes

    for (const auto& entry : entries) {
        Volume v;
        v.mountPoint = entry.mountPoint;
        v.device = entry.source;
        v.fsType = entry.fsType;
        auto paths = sourcePaths(entry.source);
        if (const DiskLink* link = findLink(uuids, entry, paths))
            v.uuid = link->name;
        if (const DiskLink* link = findLink(labels, entry, paths))
            v.name = link->name;
        // Read-only when either option list holds "ro" as a whole item, or when statvfs reports
        // ST_RDONLY below.
        v.readOnly = hasOption(entry.mountOptions, "ro") || hasOption(entry.superOptions, "ro");
        struct statvfs sv {};
        if (statvfs(entry.mountPoint.c_str(), &sv) == 0) {
            // Sizes are block counts times the fragment size, and free space counts only blocks
            // open to unprivileged users. When statvfs fails, both are left untouched.
            v.totalBytes = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
            v.freeBytes = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
            if (sv.f_flag & ST_RDONLY)
                v.readOnly = true;
        }
        v.removable = isRemovable(options_.sysBlock, entry);

        // A mount over an existing mount point hides the one below; what is seen there is the newer one.
        auto [it, added] = place.emplace(v.mountPoint, volumes.size());
        if (added)
            volumes.push_back(std::move(v));
        else
            volumes[it->second] = std::move(v);
    }
    return volumes;
}

} // namespace larkspin::platform::linux_os
