#include "scan/guard.hpp"

#include "base/text.hpp"
#include "platform/services.hpp"
#include "platform/trash.hpp"
#include "scan/drives.hpp"

#include <cerrno>
#include <mutex>
#include <sys/stat.h>

namespace larkspin::Guard {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Strictly below root: equal to root does not count.
bool isBelow(std::string_view path, std::string_view root) {
    return path.size() > root.size() && startsWith(path, root) && path[root.size()] == '/';
}

std::string parentOf(std::string_view path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return std::string();
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// Adds each entry in its cleaned form. An entry that cannot be cleaned (an empty home, a place the
// profile does not have) is left out rather than kept as "": an empty allowed root would let every
// path through.
void addAll(std::vector<std::string>& list, std::initializer_list<std::string> entries) {
    for (const auto& e : entries)
        if (auto c = cleanPath(e)) list.push_back(std::move(*c));
}

// The same places on every system: they are a Mac's system and user folders, and on another system
// they simply do not exist, so keeping them costs nothing.
void addMacPlaces(Lists& l, const platform::Places& p) {
    const std::string& h = p.home;
    addAll(l.neverTouch, {"/",
                          "/Applications",
                          "/Library",
                          "/System",
                          "/Users",
                          "/Volumes",
                          "/private",
                          "/usr",
                          "/bin",
                          "/sbin",
                          "/opt",
                          "/cores",
                          "/dev",
                          "/etc",
                          "/var",
                          "/tmp",
                          "/Users/Shared",
                          "/private/var",
                          "/private/var/log",
                          "/Library/Caches",
                          "/Library/Logs",
                          "/Library/LaunchAgents",
                          "/Library/LaunchDaemons",
                          "/Library/Application Support",
                          "/Library/Preferences",
                          "/Library/Keychains"});
    addAll(l.neverTouch, {h,
                          h + "/Library",
                          h + "/Desktop",
                          h + "/Documents",
                          h + "/Downloads",
                          h + "/Pictures",
                          h + "/Movies",
                          h + "/Music",
                          h + "/Public",
                          h + "/Applications",
                          h + "/Library/Application Support",
                          h + "/Library/Containers",
                          h + "/Library/Group Containers",
                          h + "/Library/Preferences",
                          h + "/Library/Keychains",
                          h + "/Library/Mail",
                          h + "/Library/Messages",
                          h + "/Library/Caches",
                          h + "/Library/Logs",
                          h + "/Library/LaunchAgents",
                          h + "/Library/Mobile Documents",
                          h + "/Library/CloudStorage",
                          h + "/Library/Safari",
                          h + "/Library/Photos",
                          h + "/Library/Developer",
                          h + "/Pictures/Photos Library.photoslibrary"});
    addAll(l.neverTouchTrees, {"/System", "/usr", "/bin", "/sbin", "/private/etc", "/private/var/db",
                               "/Library/Keychains", "/Library/Apple", h + "/Library/Keychains",
                               h + "/Library/Mobile Documents", h + "/Library/CloudStorage", p.dataDir});
    addAll(l.allowedRoots, {h, "/Applications", "/Library", "/Users/Shared", p.tempArea, "/private/var/log"});
    addAll(l.privilegedParents, {"/Library/Caches", "/Library/Logs", "/Library/LaunchAgents",
                                 "/Library/LaunchDaemons", "/Users/Shared", "/private/var/log"});
}

// What a Linux system adds (docs/platform.md, "Path guard on Linux"). Nothing is added to the allowed
// roots or the privileged parents: those only ever widen what may be touched.
void addLinuxPlaces(Lists& l, const platform::Places& p) {
    const std::string& h = p.home;
    addAll(l.neverTouch, {"/home", "/media", "/mnt", "/run", "/srv", "/var/tmp", "/var/log", "/var/cache",
                          "/var/mail"});
    addAll(l.neverTouch, {h + "/.config", h + "/.cache", h + "/.local", h + "/.local/share",
                          h + "/.local/state", h + "/.local/bin", h + "/Videos", h + "/Templates",
                          h + "/snap", p.cacheDir, p.documentsDir, p.downloadsDir, p.launchAgentsDir});
    for (const auto& root : p.volumeRoots) addAll(l.neverTouch, {root});
    for (const auto& folder : p.appFolders) addAll(l.neverTouch, {folder});
    // /run as a whole stays open to the drive rule, because udisks mounts drives under /run/media;
    // the per-user runtime folders below /run/user hold the session's live sockets.
    addAll(l.neverTouchTrees, {"/boot", "/efi", "/dev", "/proc", "/sys", "/run/user", "/snap", "/lib",
                               "/lib32", "/lib64", "/libx32", "/root", "/var/lib", "/var/spool"});
    addAll(l.neverTouchTrees, {h + "/.ssh", h + "/.gnupg", h + "/.pki", h + "/.local/share/keyrings",
                               h + "/.local/share/Trash"});
    // The Trash itself: what is in it already left its place, and emptying it is a separate step.
    if (!p.trashDir.empty()) addAll(l.neverTouchTrees, {parentOf(p.trashDir)});
}

std::shared_ptr<const Lists> build(unsigned generation) {
    const platform::Places& p = platform::places();
    auto l = std::make_shared<Lists>();
    l->generation = generation;
    l->profile = p.profile;
    l->home = p.home;
    addMacPlaces(*l, p);
    if (p.profile == platform::Profile::Linux) addLinuxPlaces(*l, p);

    for (const auto& e : l->neverTouch) l->neverTouchFolded.insert(fold(e));
    for (const auto& e : l->neverTouchTrees) l->neverTouchTreesFolded.push_back(fold(e));
    // The same system folders under the names they have without the /private prefix, and root's home.
    for (const char* e : {"/private/var/root", "/var/root", "/etc", "/var/db"})
        l->neverTouchTreesFolded.push_back(e);
    for (const auto& e : l->allowedRoots) l->allowedRootsFolded.push_back(fold(e));
    for (const auto& root : p.volumeRoots)
        if (auto c = cleanPath(root)) l->volumeRootsFolded.push_back(fold(*c));
    return l;
}

std::mutex listsMutex;
std::shared_ptr<const Lists> listsCache; // guarded by listsMutex

} // namespace

std::shared_ptr<const Lists> lists() {
    unsigned generation = platform::generation();
    std::lock_guard lock(listsMutex);
    if (!listsCache || listsCache->generation != generation) listsCache = build(generation);
    return listsCache;
}

namespace {
Removable refused(std::string reason) {
    Removable r;
    r.reason = std::move(reason);
    return r;
}
} // namespace

Removable checkRemovable(std::string_view path) {
    auto cleaned = cleanPath(path);
    if (!cleaned) return refused("Not a valid path");
    auto l = lists();
    std::string folded = fold(*cleaned);
    if (l->neverTouchFolded.count(folded)) return refused("Protected folder");
    for (const auto& tree : l->neverTouchTreesFolded)
        if (isInside(folded, tree)) return refused("Protected location");

    bool onDrive = false;
    for (const auto& root : l->volumeRootsFolded)
        if (isInside(folded, root)) {
            onDrive = Drives::writableDrive(*cleaned).has_value();
            break;
        }
    if (!onDrive) {
        bool allowed = false;
        for (const auto& root : l->allowedRootsFolded)
            if (isBelow(folded, root)) {
                allowed = true;
                break;
            }
        if (!allowed) return refused("Outside the folders Larkspin cleans");
    }
    constexpr std::string_view linkReason = "The path goes through a link, so it was skipped for safety";
    if (hasLinkInParents(*cleaned)) return refused(std::string(linkReason));
    // The folder the move will be held to, found the way the move finds it.
    int error = 0;
    auto folder = platform::folderId(parentOf(*cleaned), &error);
    if (!folder && error == ELOOP) return refused(std::string(linkReason));
    Removable accepted;
    accepted.path = std::move(cleaned);
    accepted.folder = folder;
    return accepted;
}

bool rootSecure(std::string_view path) {
    auto cleaned = cleanPath(path);
    if (!cleaned || *cleaned != path) return false;
    // Every proper prefix: "/a", "/a/b", … but not the full path. "/" itself has no prefix to check.
    for (std::size_t slash = cleaned->find('/', 1); slash != std::string::npos;
         slash = cleaned->find('/', slash + 1)) {
        std::string prefix = cleaned->substr(0, slash);
        struct stat st {};
        if (lstat(prefix.c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
    }
    struct stat st {};
    if (lstat(cleaned->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
    return true;
}

bool adminMoveAllowed(std::string_view path) {
    // A path with "." or ".." pieces could name a protected folder while its text names an allowed
    // parent ("/Library/Caches/.."), so only clean paths are considered.
    auto cleaned = cleanPath(path);
    if (!cleaned || *cleaned != path) return false;
    std::string parent = parentOf(path);
    auto l = lists();
    bool direct = (parent == "/Applications" && endsWith(path, ".app"));
    for (const auto& p : l->privilegedParents) direct = direct || parent == p;
    if (!direct) {
        if (!endsWith(path, ".app") || endsWith(parent, ".app") || parentOf(parent) != "/Applications")
            return false;
        struct stat st {};
        if (lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    struct stat st {};
    if (lstat(cleaned->c_str(), &st) != 0) return false;
    return !S_ISLNK(st.st_mode);
}

Result<std::string> trash(const std::string& path, int* errorNumber,
                          const std::optional<platform::FolderId>& approvedFolder) {
    return platform::moveToTrash(platform::places(), path, errorNumber, approvedFolder);
}

} // namespace larkspin::Guard
