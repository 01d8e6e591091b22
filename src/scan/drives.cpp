#include "scan/drives.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"
#include "scan/guard.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <dirent.h>
#include <limits>
#include <memory>
#include <mutex>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspin::Drives {

namespace {

using Places = platform::Places;

// ---- process-wide state ----

// One system tool's answer and when it was taken. `running` is set while one caller runs the tool
// (without the lock); other callers wait for that answer instead of starting the tool again.
struct ToolCache {
    std::optional<clock::SteadyTime> taken;
    std::set<std::string> paths;
    bool running = false;
};

struct PickedFolder {
    std::string id;
    std::string name;
    std::string path;
};

// Guarded by `lock`, which is never held while a child process runs or another subsystem is called.
struct State {
    Tools tools;
    std::vector<PickedFolder> picked; // in the order they were first picked
    ToolCache timeMachine;
    ToolCache diskImages;
    unsigned epoch = 0; // rises with every reset, so an answer from before a reset is not stored
};

std::mutex lock;
std::condition_variable toolFinished;
State state;

constexpr auto timeMachineLifetime = std::chrono::seconds(60);
constexpr auto diskImageLifetime = std::chrono::seconds(30);

// ---- property lists ----

using PlistOwner = std::unique_ptr<void, void (*)(plist_t)>;

// The parsed property list (XML or binary), or nothing.
PlistOwner parsePlist(std::string_view data) {
    plist_t root = nullptr;
    if (!data.empty() && data.size() < std::numeric_limits<std::uint32_t>::max())
        plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
    return PlistOwner(root, plist_free);
}

plist_t child(plist_t dict, const char* key, plist_type type) {
    if (!dict || plist_get_node_type(dict) != PLIST_DICT)
        return nullptr;
    plist_t node = plist_dict_get_item(dict, key);
    return node && plist_get_node_type(node) == type ? node : nullptr;
}

// Calls fn with every element of the array (nothing when it is not one).
template <class Fn> void eachElement(plist_t array, Fn&& fn) {
    if (!array || plist_get_node_type(array) != PLIST_ARRAY)
        return;
    std::uint32_t count = plist_array_get_size(array);
    for (std::uint32_t i = 0; i < count; ++i)
        fn(plist_array_get_item(array, i));
}

// A mount point the tool reported, in clean form so that it compares equal to a volume's mount point.
void addMountPoint(plist_t dict, const char* key, std::set<std::string>& into) {
    plist_t node = child(dict, key, PLIST_STRING);
    if (!node)
        return;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text)
        return;
    if (auto cleaned = Guard::cleanPath(std::string_view(text, static_cast<std::size_t>(length))))
        into.insert(*cleaned);
}

// ---- the two tools ----

std::set<std::string> runTool(const std::string& tool, const std::vector<std::string>& arguments,
                              std::chrono::seconds timeout,
                              std::set<std::string> (*parse)(std::string_view)) {
    auto result = Guard::run(tool, arguments, timeout);
    if (result.status != 0)
        return {};
    return parse(result.output);
}

// The cached answer when it is younger than its lifetime; otherwise runs the tool once, outside the lock,
// while any other caller waits for its answer.
std::set<std::string> cached(ToolCache State::*which, std::chrono::seconds lifetime,
                             std::set<std::string> (*fetch)(const Tools&)) {
    std::unique_lock held(lock);
    for (;;) {
        ToolCache& cache = state.*which;
        if (cache.taken && clock::steady() - *cache.taken < lifetime)
            return cache.paths;
        if (!cache.running)
            break;
        toolFinished.wait(held);
    }
    (state.*which).running = true;
    Tools tools = state.tools;
    unsigned epoch = state.epoch;
    held.unlock();

    std::set<std::string> paths;
    try {
        paths = fetch(tools);
    } catch (...) {
        held.lock();
        (state.*which).running = false;
        toolFinished.notify_all();
        throw;
    }

    held.lock();
    ToolCache& cache = state.*which;
    cache.running = false;
    if (epoch == state.epoch) {
        cache.taken = clock::steady();
        cache.paths = paths;
    }
    toolFinished.notify_all();
    return paths;
}

std::set<std::string> fetchTimeMachine(const Tools& tools) {
    return runTool(tools.tmutil, {"destinationinfo", "-X"}, tools.timeout, parseTimeMachineMounts);
}

std::set<std::string> fetchDiskImages(const Tools& tools) {
    return runTool(tools.hdiutil, {"info", "-plist"}, tools.timeout, parseDiskImageMounts);
}

// ---- drive rules ----

std::string_view lastComponent(std::string_view path) {
    auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A mount point directly below one of the volume roots, with a name that does not start with ".":
// "/Volumes/Backup" counts; "/Volumes/.hidden" and "/Volumes/a/b" do not.
bool isDriveMountPoint(const std::string& mount, const Places& places) {
    for (const auto& root : places.volumeRoots) {
        if (root.empty() || mount.size() <= root.size() + 1)
            continue;
        if (mount.compare(0, root.size(), root) != 0 || mount[root.size()] != '/')
            continue;
        std::string_view rest = std::string_view(mount).substr(root.size() + 1);
        if (rest.find('/') == std::string_view::npos && rest.front() != '.')
            return true;
    }
    return false;
}

bool isRealFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// File-system types that live on another machine. The Mac names its shares smbfs, afpfs, nfs and webdav;
// Linux names them after the protocol or the FUSE helper that mounts them.
bool isNetworkType(std::string_view type) {
    static constexpr std::array types = {
        "smbfs",      "afpfs", "nfs", "nfs4", "webdav",    "cifs",        "smb3", "davfs",
        "fuse.sshfs", "sshfs", "9p",  "ceph", "glusterfs", "fuse.rclone", "afs",  "fuse.gvfsd-fuse"};
    for (std::string_view t : types)
        if (type == t)
            return true;
    return false;
}

std::int64_t clampBytes(std::uint64_t bytes) {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(bytes, most));
}

// Folders at a drive's root that belong to the system, compared folded. The mac names are the Mac's
// own; a Linux drive keeps its Trash in .Trash or .Trash-$uid and fsck's finds in lost+found.
bool isSystemFolder(std::string_view folded, platform::Profile profile) {
    static constexpr std::array macNames = {".trashes",        ".spotlight-v100",
                                            ".fseventsd",      ".documentrevisions-v100",
                                            ".temporaryitems", "backups.backupdb"};
    for (std::string_view name : macNames)
        if (folded == name)
            return true;
    if (profile == platform::Profile::Linux) {
        if (folded == ".trash" || folded == "lost+found")
            return true;
        if (folded.size() > 7 && folded.substr(0, 7) == ".trash-")
            return true;
    }
    return false;
}

// True when folded lies strictly below the folded mount point.
bool isStrictlyBelow(std::string_view folded, std::string_view mount) {
    return folded.size() > mount.size() + 1 && folded.compare(0, mount.size(), mount) == 0 &&
           folded[mount.size()] == '/';
}

// The UUID form the scanDrives setting keeps (the Mac's volume UUIDs). Shorter serial numbers that some
// Linux file systems carry as their UUID (FAT "1234-ABCD", NTFS) could never be stored there.
bool isStorableUuid(std::string_view s) {
    if (s.size() != 36)
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        bool hex =
            (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f') || (s[i] >= 'A' && s[i] <= 'F');
        if (dash ? s[i] != '-' : !hex)
            return false;
    }
    return true;
}

bool isTargetId(std::string_view id) {
    if (id.size() != 17 || (id[0] != 'd' && id[0] != 'f'))
        return false;
    return std::all_of(id.begin() + 1, id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

double megabytes(std::int64_t bytes) {
    return std::round(static_cast<double>(bytes) / 100'000.0) / 10.0;
}

// The first drive whose folder holds the folded path, if any.
const Drive* driveHolding(const std::vector<Drive>& drives, std::string_view folded) {
    for (const auto& drive : drives)
        if (Guard::isInside(folded, Guard::fold(drive.path)))
            return &drive;
    return nullptr;
}

bool allowedFolderAmong(std::string_view path, const std::vector<Drive>* knownDrives) {
    auto cleaned = Guard::cleanPath(path);
    if (!cleaned || *cleaned != path)
        return false;
    if (Guard::hasLinkInParents(*cleaned) || !isRealFolder(*cleaned))
        return false;
    std::string folded = Guard::fold(*cleaned);
    auto lists = Guard::lists();
    for (const auto& tree : lists->neverTouchTreesFolded)
        if (Guard::isInside(folded, tree))
            return false;
    if (Guard::isInside(folded, Guard::fold(platform::places().home)))
        return true;
    if (knownDrives)
        return driveHolding(*knownDrives, folded) != nullptr;
    return driveHolding(connected(), folded) != nullptr;
}

std::optional<PickedFolder> pickedFolder(std::string_view id) {
    std::lock_guard held(lock);
    for (const auto& folder : state.picked)
        if (folder.id == id)
            return folder;
    return std::nullopt;
}

} // namespace

// ---- tests ----

void resetForTesting(Tools tools) {
    std::lock_guard held(lock);
    state.tools = std::move(tools);
    state.picked.clear();
    state.timeMachine = {};
    state.diskImages = {};
    ++state.epoch;
}

// ---- the tools ----

std::set<std::string> parseTimeMachineMounts(std::string_view plist) {
    std::set<std::string> paths;
    auto root = parsePlist(plist);
    eachElement(child(root.get(), "Destinations", PLIST_ARRAY),
                [&](plist_t destination) { addMountPoint(destination, "MountPoint", paths); });
    return paths;
}

std::set<std::string> parseDiskImageMounts(std::string_view plist) {
    std::set<std::string> paths;
    auto root = parsePlist(plist);
    eachElement(child(root.get(), "images", PLIST_ARRAY), [&](plist_t image) {
        eachElement(child(image, "system-entities", PLIST_ARRAY),
                    [&](plist_t entity) { addMountPoint(entity, "mount-point", paths); });
    });
    return paths;
}

std::set<std::string> timeMachinePaths() {
    if (platform::places().profile != platform::Profile::Mac)
        return {};
    return cached(&State::timeMachine, timeMachineLifetime, fetchTimeMachine);
}

std::set<std::string> diskImagePaths() {
    if (platform::places().profile != platform::Profile::Mac)
        return {};
    return cached(&State::diskImages, diskImageLifetime, fetchDiskImages);
}

// ---- the drive list ----

std::vector<Drive> connected() {
    std::vector<Drive> drives;
    auto volumes = platform::services().volumes;
    if (!volumes)
        return drives;
    const Places& places = platform::places();

    // The path rules first: they cost nothing, and when no volume passes them the tools need not run.
    std::vector<platform::Volumes::Volume> candidates;
    for (auto& volume : volumes->mounted()) {
        const std::string& path = volume.mountPoint;
        if (path == "/")
            continue;
        auto cleaned = Guard::cleanPath(path);
        if (!cleaned || *cleaned != path || !isDriveMountPoint(path, places) || !isRealFolder(path))
            continue;
        if (exists(path + "/Backups.backupdb") || exists(path + "/.com.apple.TMCheckpoint"))
            continue;
        candidates.push_back(std::move(volume));
    }
    if (candidates.empty())
        return drives;

    auto backups = timeMachinePaths();
    auto images = diskImagePaths();
    for (auto& volume : candidates) {
        if (backups.count(volume.mountPoint) || images.count(volume.mountPoint))
            continue;
        std::string name = volume.name.empty() ? std::string(lastComponent(volume.mountPoint)) : volume.name;
        if (!text::isPlainText(name, 200))
            continue;
        Drive drive;
        drive.uuid = volume.uuid;
        drive.name = std::move(name);
        drive.path = volume.mountPoint;
        drive.id = Guard::id("d", drive.uuid.empty() ? drive.path : drive.uuid);
        drive.readOnly = volume.readOnly;
        drive.network = isNetworkType(volume.fsType);
        drive.total = clampBytes(volume.totalBytes);
        drive.free = clampBytes(volume.freeBytes);
        drives.push_back(std::move(drive));
    }
    return drives;
}

Json list() {
    auto chosen = Store::strings("scanDrives");
    Json drives = Json::array();
    for (const auto& drive : connected()) {
        bool canInclude = isStorableUuid(drive.uuid);
        bool included = canInclude && std::find(chosen.begin(), chosen.end(), drive.uuid) != chosen.end();
        drives.push_back({{"id", drive.id},
                          {"name", drive.name},
                          {"readOnly", drive.readOnly},
                          {"network", drive.network},
                          {"included", included},
                          {"canInclude", canInclude},
                          {"uuid", drive.uuid},
                          {"total", megabytes(drive.total)},
                          {"free", megabytes(drive.free)}});
    }

    std::vector<PickedFolder> picked;
    {
        std::lock_guard held(lock);
        picked = state.picked;
    }
    Json folders = Json::array();
    for (const auto& folder : picked)
        if (allowedFolder(folder.path))
            folders.push_back({{"id", folder.id}, {"name", folder.name}, {"where", tilde(folder.path)}});
    return Json{{"drives", std::move(drives)}, {"folders", std::move(folders)}};
}

// ---- picked folders and targets ----

Picked pickFolder() {
    auto picker = platform::services().folderPicker;
    if (!picker)
        return {};
    auto chosen = picker->pick(std::string(pickerPrompt));
    if (!chosen)
        return {};
    return choose(*chosen);
}

Picked choose(const std::string& path) {
    if (!allowedFolder(path))
        return {std::nullopt, std::string(notThatFolderMessage)};
    std::string name(lastComponent(path));
    if (!text::isPlainText(name, 200))
        name = "Folder";
    std::string id = Guard::id("f", path);
    {
        std::lock_guard held(lock);
        auto it = std::find_if(state.picked.begin(), state.picked.end(),
                               [&](const PickedFolder& folder) { return folder.id == id; });
        if (it == state.picked.end())
            state.picked.push_back({id, name, path});
        else
            it->name = name;
    }
    if (auto chosen = target(id))
        return {std::move(chosen), std::nullopt};
    return {std::nullopt, std::string(notThatFolderMessage)};
}

std::optional<Target> target(std::string_view id) {
    if (id == "mac" || !isTargetId(id))
        return std::nullopt;
    auto drives = connected();
    for (const auto& drive : drives)
        if (drive.id == id)
            return Target{drive.id, drive.name, drive.path, "drive", drive.readOnly};

    auto folder = pickedFolder(id);
    if (!folder || !allowedFolderAmong(folder->path, &drives))
        return std::nullopt;
    const Drive* holder = driveHolding(drives, Guard::fold(folder->path));
    return Target{folder->id, folder->name, folder->path, "folder", holder && holder->readOnly};
}

bool allowedFolder(std::string_view path) {
    return allowedFolderAmong(path, nullptr);
}

std::optional<std::string> readProblem(const Target& target) {
    if (DIR* dir = opendir(target.path.c_str())) {
        errno = 0;
        bool listed = readdir(dir) != nullptr || errno == 0;
        closedir(dir);
        if (listed)
            return std::nullopt;
    }
    if (platform::places().profile != platform::Profile::Mac)
        return "Larkspin couldn't read " + target.name +
               ", so nothing was scanned. Check that your user account may open it, then scan again.";
    auto drives = connected();
    const Drive* holder = driveHolding(drives, Guard::fold(target.path));
    std::string kind = holder && holder->network ? "Network Volumes" : "Removable Volumes";
    return "macOS didn't let Larkspin read " + target.name +
           ", so nothing was scanned. Open System Settings \u203a Privacy & Security \u203a Files and "
           "Folders \u203a "
           "Larkspin, switch on " +
           kind + ", then scan again.";
}

// ---- drive paths ----

std::optional<Drive> writableDrive(std::string_view path) {
    auto cleaned = Guard::cleanPath(path);
    if (!cleaned)
        return std::nullopt;
    std::string folded = Guard::fold(*cleaned);
    platform::Profile profile = platform::places().profile;
    for (auto& drive : connected()) {
        if (drive.readOnly)
            continue;
        std::string mount = Guard::fold(drive.path);
        if (!isStrictlyBelow(folded, mount))
            continue;
        std::string_view below = std::string_view(folded).substr(mount.size() + 1);
        below = below.substr(0, below.find('/'));
        if (isSystemFolder(below, profile))
            return std::nullopt;
        return std::move(drive);
    }
    return std::nullopt;
}

std::string trashFolder(const Drive& drive) {
    return platform::places().driveTrashFolder(drive.path);
}

namespace {

// Every folder from the drive's root down to `path` is a real folder, not a link. A drive can carry a
// link named like its Trash that leads anywhere, and emptying the Trash would then delete there.
bool noLinksBelow(const std::string& root, std::string_view path) {
    if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/')
        return false;
    for (std::size_t start = root.size() + 1;;) {
        std::size_t slash = path.find('/', start);
        std::string prefix(path.substr(0, slash));
        struct stat st {};
        if (lstat(prefix.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

} // namespace

bool isDriveTrash(std::string_view path) {
    for (const auto& drive : connected()) {
        if (drive.readOnly || trashFolder(drive) != path || !noLinksBelow(drive.path, path))
            continue;
        struct stat st {};
        if (lstat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid())
            return true;
    }
    return false;
}

std::string tilde(std::string_view path) {
    const std::string& home = platform::places().home;
    if (path == home)
        return "~";
    if (home.size() > 1 && path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
        path[home.size()] == '/')
        return "~" + std::string(path.substr(home.size()));
    return std::string(path);
}

} // namespace larkspin::Drives
