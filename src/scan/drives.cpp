#include "scan/drives.hpp"

#include "base/text.hpp"
#include "scan/guard.hpp"

#include <array>
#include <string>

namespace larkspin::Drives {

namespace {

// A mount point directly below one of the volume roots, with a name that does not start with ".":
// "/Volumes/Backup" counts; "/Volumes/.hidden" and "/Volumes/a/b" do not.
bool isDriveMountPoint(const std::string& mount, const platform::Places& places) {
    auto cleaned = Guard::cleanPath(mount);
    if (!cleaned || *cleaned != mount) return false;
    for (const auto& root : places.volumeRoots) {
        if (root.empty() || mount.size() <= root.size() + 1) continue;
        if (mount.compare(0, root.size(), root) != 0 || mount[root.size()] != '/') continue;
        std::string_view rest = std::string_view(mount).substr(root.size() + 1);
        if (rest.find('/') == std::string_view::npos && rest.front() != '.') return true;
    }
    return false;
}

std::string_view lastComponent(std::string_view path) {
    auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Folders at a drive's root that belong to the system, compared folded. The mac names are the Mac's
// own; a Linux drive keeps its Trash in .Trash or .Trash-$uid and fsck's finds in lost+found.
bool isSystemFolder(std::string_view folded, platform::Profile profile) {
    static constexpr std::array macNames = {".trashes",         ".spotlight-v100",  ".fseventsd",
                                            ".documentrevisions-v100", ".temporaryitems", "backups.backupdb"};
    for (std::string_view name : macNames)
        if (folded == name) return true;
    if (profile == platform::Profile::Linux) {
        if (folded == ".trash" || folded == "lost+found") return true;
        if (folded.size() > 7 && folded.substr(0, 7) == ".trash-") return true;
    }
    return false;
}

} // namespace

std::optional<Drive> writableDrive(std::string_view path) {
    auto cleaned = Guard::cleanPath(path);
    if (!cleaned) return std::nullopt;
    const auto& volumes = platform::services().volumes;
    if (!volumes) return std::nullopt;
    const platform::Places& places = platform::places();
    std::string folded = Guard::fold(*cleaned);

    for (auto& volume : volumes->mounted()) {
        if (volume.readOnly || !isDriveMountPoint(volume.mountPoint, places)) continue;
        std::string name = volume.name.empty() ? std::string(lastComponent(volume.mountPoint)) : volume.name;
        if (!text::isPlainText(name, 200)) continue;
        std::string mount = Guard::fold(volume.mountPoint);
        if (folded.size() <= mount.size() + 1 || folded.compare(0, mount.size(), mount) != 0 ||
            folded[mount.size()] != '/')
            continue;
        std::string_view below = std::string_view(folded).substr(mount.size() + 1);
        below = below.substr(0, below.find('/'));
        if (isSystemFolder(below, places.profile)) return std::nullopt;
        Drive drive;
        drive.uuid = volume.uuid;
        drive.name = name;
        drive.path = volume.mountPoint;
        drive.id = Guard::id("d", drive.uuid.empty() ? drive.path : drive.uuid);
        return drive;
    }
    return std::nullopt;
}

} // namespace larkspin::Drives
