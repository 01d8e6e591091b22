#include "platform/trash.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspin::platform {

namespace {

// strerror_r comes in two shapes (GNU returns the text, POSIX fills the buffer); accept either.
[[maybe_unused]] const char* pickError(int rc, const char* buffer) {
    return rc == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* pickError(const char* text, const char*) { return text; }

std::string errorText(int code) {
    char buffer[256] = {};
    return pickError(strerror_r(code, buffer, sizeof buffer), buffer);
}

std::string parentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why a move failed, carried to the one place that words the message.
struct Failure {
    int code = 0;
    std::string reason; // a short phrase; the system's description when code is set
};
Failure systemFailure(int code) { return {code, errorText(code)}; }

Result<std::string> failed(const std::string& name, const Failure& f, int* errorNumber) {
    if (errorNumber) *errorNumber = f.code;
    return Result<std::string>::failure("\"" + name + "\" couldn't be moved to the Trash: " + f.reason + ".");
}

// A real folder (not a link) owned by this user; created with mode when missing.
std::optional<Failure> ensureOwnFolder(const std::string& path, mode_t mode) {
    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0) {
        // already there: checked below
    } else if (mkdir(path.c_str(), mode) == 0) {
        if (chmod(path.c_str(), mode) != 0) return systemFailure(errno); // whatever the umask took away
    } else if (errno != EEXIST) {
        return systemFailure(errno);
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return systemFailure(errno);
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        return Failure{ENOTDIR, "its Trash folder " + path + " is not a folder of yours"};
    return std::nullopt;
}

// Creates path and any missing folders above it with mode; the last one must be the user's own.
std::optional<Failure> ensureOwnFolders(const std::string& path, mode_t mode) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        struct stat st {};
        if (stat(prefix.c_str(), &st) == 0) continue;
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return systemFailure(errno);
    }
    return ensureOwnFolder(path, mode);
}

// The device of path, or of its nearest existing ancestor when it does not exist yet.
dev_t deviceOf(std::string path) {
    struct stat st {};
    while (stat(path.c_str(), &st) != 0) {
        if (path == "/") return 0;
        path = parentOf(path);
    }
    return st.st_dev;
}

// Where the item really is: its folder with links resolved, plus its own name.
struct Item {
    std::string name;     // its last component
    std::string realPath; // parent resolved + "/" + name
    dev_t device = 0;     // the item's own device (a link's, not its target's)
};

std::optional<Failure> locate(const std::string& path, Item& item) {
    if (path.empty() || path[0] != '/') return Failure{EINVAL, "it is not an absolute path"};
    item.name = lastComponent(path);
    if (item.name.empty() || item.name == "." || item.name == "..") return Failure{EINVAL, "it has no name"};
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return systemFailure(errno);
    item.device = st.st_dev;
    char buffer[PATH_MAX];
    if (!realpath(parentOf(path).c_str(), buffer)) return systemFailure(errno);
    std::string parent = buffer;
    item.realPath = (parent == "/" ? "" : parent) + "/" + item.name;
    return std::nullopt;
}

// The mount point of the file system that holds the item: walk up while the device stays the same.
std::string topDirectory(const Item& item) {
    std::string top = parentOf(item.realPath);
    struct stat st {};
    if (stat(top.c_str(), &st) != 0 || st.st_dev != item.device) return item.realPath; // the item is a mount
    while (top != "/") {
        std::string up = parentOf(top);
        if (stat(up.c_str(), &st) != 0 || st.st_dev != item.device) break;
        top = up;
    }
    return top;
}

Failure leftInPlace(const std::string& where) {
    return {EXDEV, "it is on another drive than " + where + ", and it was left in place"};
}

// ----- Mac: rename into the Trash folder under a free name.

Result<std::string> renameInto(const std::string& folder, const std::string& path, const Item& item,
                               int* errorNumber) {
    for (int attempt = 1; attempt <= 10'000; ++attempt) {
        std::string target = folder + "/" + trashName(item.name, attempt);
        int rc = renameNoReplace(path, target);
        if (rc == 0) {
            if (errorNumber) *errorNumber = 0;
            return target;
        }
        if (rc == EXDEV) return failed(item.name, leftInPlace(folder), errorNumber);
        if (rc != EEXIST) return failed(item.name, systemFailure(rc), errorNumber);
    }
    return failed(item.name, Failure{EEXIST, "no free name was left in the Trash"}, errorNumber);
}

Result<std::string> macTrash(const Places& places, const std::string& path, const Item& item,
                             int* errorNumber) {
    if (deviceOf(places.trashDir) == item.device) {
        if (auto f = ensureOwnFolder(places.trashDir, 0700)) return failed(item.name, *f, errorNumber);
        return renameInto(places.trashDir, path, item, errorNumber);
    }
    std::string top = topDirectory(item);
    if (top == item.realPath) return failed(item.name, Failure{EBUSY, "it is a whole drive"}, errorNumber);
    std::string folder = places.driveTrashFolder(top);
    // The drive's shared .Trashes lets every user add a folder of their own but list only their own.
    std::string shared = parentOf(folder);
    if (mkdir(shared.c_str(), 01333) == 0) chmod(shared.c_str(), 01333);
    struct stat st {};
    if (lstat(shared.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
        return failed(item.name, leftInPlace("its drive's Trash"), errorNumber);
    if (auto f = ensureOwnFolder(folder, 0700)) return failed(item.name, *f, errorNumber);
    if (deviceOf(folder) != item.device) return failed(item.name, leftInPlace(folder), errorNumber);
    return renameInto(folder, path, item, errorNumber);
}

// ----- Linux: the freedesktop.org Trash standard, version 1.0.

std::string deletionDate() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    return std::string(buffer, length);
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Moves the item into trashDir/files under a name reserved by first creating trashDir/info/NAME.trashinfo
// exclusively. infoPath is what the Path= line says (absolute for the home Trash, relative to the
// drive's top folder on a drive).
Result<std::string> freedesktopMove(const std::string& trashDir, const std::string& path, const Item& item,
                                    const std::string& infoPath, int* errorNumber) {
    const std::string files = trashDir + "/files", info = trashDir + "/info";
    for (const auto& folder : {files, info})
        if (auto f = ensureOwnFolder(folder, 0700)) return failed(item.name, *f, errorNumber);
    if (deviceOf(files) != item.device) return failed(item.name, leftInPlace(files), errorNumber);

    const std::string content =
        "[Trash Info]\nPath=" + percentEncodePath(infoPath) + "\nDeletionDate=" + deletionDate() + "\n";
    for (int attempt = 1; attempt <= 10'000; ++attempt) {
        // The .trashinfo name carries 10 more bytes than the item's, and both must fit in a file name.
        std::string name = trashName(item.name, attempt, 255 - std::strlen(".trashinfo"));
        std::string infoFile = info;
        infoFile.append("/").append(name).append(".trashinfo");
        int fd = open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return failed(item.name, systemFailure(errno), errorNumber);
        }
        bool written = writeAll(fd, content);
        int writeError = errno;
        if (close(fd) != 0 && written) {
            written = false;
            writeError = errno;
        }
        if (!written) {
            unlink(infoFile.c_str());
            return failed(item.name, systemFailure(writeError), errorNumber);
        }
        std::string target = files;
        target.append("/").append(name);
        int rc = renameNoReplace(path, target);
        if (rc == 0) {
            if (errorNumber) *errorNumber = 0;
            return target;
        }
        unlink(infoFile.c_str());
        if (rc == EEXIST) continue; // a file without its .trashinfo holds the name
        if (rc == EXDEV) return failed(item.name, leftInPlace(files), errorNumber);
        return failed(item.name, systemFailure(rc), errorNumber);
    }
    return failed(item.name, Failure{EEXIST, "no free name was left in the Trash"}, errorNumber);
}

// The drive's Trash for this user: $topdir/.Trash/$uid when $topdir/.Trash is a real sticky folder
// (the administrator's shared Trash), otherwise $topdir/.Trash-$uid.
std::optional<std::string> driveTrash(const std::string& top) {
    const std::string base = top == "/" ? "" : top;
    const std::string uid = std::to_string(getuid());
    std::string shared = base + "/.Trash";
    struct stat st {};
    if (lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
        std::string own = shared + "/" + uid;
        if (!ensureOwnFolder(own, 0700)) return own;
    }
    std::string own = base + "/.Trash-" + uid;
    if (!ensureOwnFolder(own, 0700)) return own;
    return std::nullopt;
}

Result<std::string> linuxTrash(const Places& places, const std::string& path, const Item& item,
                               int* errorNumber) {
    const std::string homeTrash = parentOf(places.trashDir);
    if (deviceOf(homeTrash) == item.device) {
        if (auto f = ensureOwnFolders(homeTrash, 0700)) return failed(item.name, *f, errorNumber);
        return freedesktopMove(homeTrash, path, item, item.realPath, errorNumber);
    }
    std::string top = topDirectory(item);
    if (top == item.realPath) return failed(item.name, Failure{EBUSY, "it is a whole drive"}, errorNumber);
    auto trashDir = driveTrash(top);
    if (!trashDir) return failed(item.name, leftInPlace("any Trash folder Larkspin can use"), errorNumber);
    std::string relative = item.realPath.substr(top == "/" ? 1 : top.size() + 1);
    return freedesktopMove(*trashDir, path, item, relative, errorNumber);
}

// Index of the first byte of the last UTF-8 character that starts at or before `at`.
std::size_t characterStart(const std::string& s, std::size_t at) {
    while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
    return at;
}

} // namespace

std::string trashName(const std::string& name, int attempt, std::size_t maxBytes) {
    // The extension starts at the last dot that is not the first character: "archive.tar.gz" keeps
    // ".gz", ".profile" has none.
    auto dot = name.find_last_of('.');
    std::size_t split = (dot == std::string::npos || dot == 0) ? name.size() : dot;
    std::string stem = name.substr(0, split), extension = name.substr(split);
    std::string suffix = attempt > 1 ? " " + std::to_string(attempt) : "";
    if (extension.size() + suffix.size() >= maxBytes) extension.clear(); // an absurd extension goes first
    std::size_t room = maxBytes - extension.size() - suffix.size();
    if (stem.size() > room) stem.resize(characterStart(stem, room));
    return stem + suffix + extension;
}

std::string percentEncodePath(const std::string& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' ||
                    u == '_' || u == '.' || u == '~' || u == '/';
        if (keep) {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0xF];
        }
    }
    return out;
}

int renameNoReplace(const std::string& from, const std::string& to) {
#ifdef __linux__
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    // A file system that cannot rename exclusively. Anything but a folder gets a second name first,
    // which fails when the name is taken, and then loses the old one.
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
        if (link(from.c_str(), to.c_str()) == 0) {
            if (unlink(from.c_str()) == 0) return 0;
            int error = errno;
            unlink(to.c_str());
            return error;
        }
        if (errno == EEXIST) return EEXIST;
    }
    // A folder, or no second names on this file system: check, then rename.
    if (lstat(to.c_str(), &st) == 0) return EEXIST;
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::optional<std::string> percentDecodePath(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int high = digit(text[i + 1]), low = digit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

Result<std::string> moveToTrash(const Places& places, const std::string& path, int* errorNumber) {
    Item item;
    if (auto f = locate(path, item)) return failed(item.name.empty() ? path : item.name, *f, errorNumber);
    if (places.profile == Profile::Mac) return macTrash(places, path, item, errorNumber);
    return linuxTrash(places, path, item, errorNumber);
}

} // namespace larkspin::platform
