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
Failure systemFailure(int code) {
    switch (code) {
    case ELOOP: return {code, "a link stands on the way to it, so it was left in place"};
    case ESTALE: return {code, "its folder was swapped for another after it was checked, so it was left in place"};
    default: return {code, errorText(code)};
    }
}

Result<std::string> failed(const std::string& name, const Failure& f, int* errorNumber) {
    if (errorNumber) *errorNumber = f.code;
    return Result<std::string>::failure("\"" + name + "\" couldn't be moved to the Trash: " + f.reason + ".");
}

// A Trash folder opened with ownFolder/ownFolderIn, or why it could not be.
Failure trashFolderFailure(const std::string& path, int code) {
    if (code == ELOOP || code == ENOTDIR || code == EPERM)
        return Failure{ENOTDIR, "its Trash folder " + path + " is not a folder of yours"};
    return systemFailure(code);
}

// The device of path, or of its nearest existing ancestor when it does not exist yet. It only chooses
// which Trash to try; the rename itself is across the folders held open, which must share a device.
dev_t deviceOf(std::string path) {
    struct stat st {};
    while (lstat(path.c_str(), &st) != 0) {
        if (path == "/") return 0;
        path = parentOf(path);
    }
    return st.st_dev;
}

// Where the item is: its folder held open (reached without following a link), plus its own name.
struct Item {
    std::string name;     // its last component
    std::string realPath; // the folder's path + "/" + name; with no link on the way it is the real one
    dev_t device = 0;     // the item's own device (a link's, not its target's)
    OpenFolder folder;
};

std::optional<Failure> locate(const std::string& path, const std::optional<FolderId>& approved, Item& item) {
    if (path.empty() || path[0] != '/') return Failure{EINVAL, "it is not an absolute path"};
    item.name = lastComponent(path);
    if (item.name.empty() || item.name == "." || item.name == "..") return Failure{EINVAL, "it has no name"};
    int error = 0;
    item.folder = openFolder(parentOf(path), &error);
    if (!item.folder)
        return error == EINVAL ? Failure{EINVAL, "its path has \".\" or \"..\" in it"} : systemFailure(error);
    if (approved && item.folder.id() != *approved) return systemFailure(ESTALE);
    struct stat st {};
    if (fstatat(item.folder.fd(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return systemFailure(errno);
    item.device = st.st_dev;
    const std::string& parent = item.folder.path();
    item.realPath = (parent == "/" ? "" : parent) + "/" + item.name;
    return std::nullopt;
}

// The mount point of the file system that holds the item: walk up while the device stays the same.
std::string topDirectory(const Item& item) {
    std::string top = item.folder.path();
    if (item.folder.id().device != item.device) return item.realPath; // the item is a mount
    struct stat st {};
    while (top != "/") {
        std::string up = parentOf(top);
        if (lstat(up.c_str(), &st) != 0 || st.st_dev != item.device) break;
        top = up;
    }
    return top;
}

Failure leftInPlace(const std::string& where) {
    return {EXDEV, "it is on another drive than " + where + ", and it was left in place"};
}

// ----- Mac: rename into the Trash folder under a free name.

Result<std::string> renameInto(const OpenFolder& folder, const Item& item, int* errorNumber) {
    if (folder.id().device != item.device) return failed(item.name, leftInPlace(folder.path()), errorNumber);
    for (int attempt = 1; attempt <= 10'000; ++attempt) {
        std::string name = trashName(item.name, attempt);
        int rc = renameNoReplaceAt(item.folder.fd(), item.name, folder.fd(), name);
        if (rc == 0) {
            if (errorNumber) *errorNumber = 0;
            return folder.path() + "/" + name;
        }
        if (rc == EXDEV) return failed(item.name, leftInPlace(folder.path()), errorNumber);
        if (rc != EEXIST) return failed(item.name, systemFailure(rc), errorNumber);
    }
    return failed(item.name, Failure{EEXIST, "no free name was left in the Trash"}, errorNumber);
}

Result<std::string> macTrash(const Places& places, const Item& item, int* errorNumber) {
    int error = 0;
    if (deviceOf(places.trashDir) == item.device) {
        OpenFolder trash = ownFolder(places.trashDir, 0700, false, &error);
        if (!trash) return failed(item.name, trashFolderFailure(places.trashDir, error), errorNumber);
        return renameInto(trash, item, errorNumber);
    }
    std::string top = topDirectory(item);
    if (top == item.realPath) return failed(item.name, Failure{EBUSY, "it is a whole drive"}, errorNumber);
    std::string path = places.driveTrashFolder(top);
    // The drive's shared .Trashes lets every user add a folder of their own but list only their own.
    std::string shared = parentOf(path);
    OpenFolder above = openFolder(parentOf(shared), &error);
    if (!above) return failed(item.name, leftInPlace("its drive's Trash"), errorNumber);
    if (mkdirat(above.fd(), lastComponent(shared).c_str(), 0700) == 0) {
        int fd = openat(above.fd(), lastComponent(shared).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            fchmod(fd, 01333);
            close(fd);
        }
    }
    OpenFolder drop = openFolderBeneath(above, lastComponent(shared), &error);
    if (!drop) return failed(item.name, leftInPlace("its drive's Trash"), errorNumber);
    OpenFolder own = ownFolderIn(drop, lastComponent(path), 0700, &error);
    if (!own) return failed(item.name, trashFolderFailure(path, error), errorNumber);
    return renameInto(own, item, errorNumber);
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

// Moves the item into trashDir/files under a name reserved by first creating info/NAME.trashinfo
// exclusively. infoPath is what the Path= line says (absolute for the home Trash, relative to the
// drive's top folder on a drive). Both folders are held open: the .trashinfo is written and the item
// renamed relative to them, so a folder swapped for a link meanwhile is never written through.
Result<std::string> freedesktopMove(const OpenFolder& trashDir, const Item& item, const std::string& infoPath,
                                    int* errorNumber) {
    int error = 0;
    OpenFolder files = ownFolderIn(trashDir, "files", 0700, &error);
    if (!files) return failed(item.name, trashFolderFailure(trashDir.path() + "/files", error), errorNumber);
    OpenFolder info = ownFolderIn(trashDir, "info", 0700, &error);
    if (!info) return failed(item.name, trashFolderFailure(trashDir.path() + "/info", error), errorNumber);
    if (files.id().device != item.device) return failed(item.name, leftInPlace(files.path()), errorNumber);

    const std::string content =
        "[Trash Info]\nPath=" + percentEncodePath(infoPath) + "\nDeletionDate=" + deletionDate() + "\n";
    for (int attempt = 1; attempt <= 10'000; ++attempt) {
        // The .trashinfo name carries 10 more bytes than the item's, and both must fit in a file name.
        std::string name = trashName(item.name, attempt, 255 - std::strlen(".trashinfo"));
        std::string infoName = name + ".trashinfo";
        int fd = openat(info.fd(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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
            unlinkat(info.fd(), infoName.c_str(), 0);
            return failed(item.name, systemFailure(writeError), errorNumber);
        }
        int rc = renameNoReplaceAt(item.folder.fd(), item.name, files.fd(), name);
        if (rc == 0) {
            if (errorNumber) *errorNumber = 0;
            return files.path() + "/" + name;
        }
        unlinkat(info.fd(), infoName.c_str(), 0);
        if (rc == EEXIST) continue; // a file without its .trashinfo holds the name
        if (rc == EXDEV) return failed(item.name, leftInPlace(files.path()), errorNumber);
        return failed(item.name, systemFailure(rc), errorNumber);
    }
    return failed(item.name, Failure{EEXIST, "no free name was left in the Trash"}, errorNumber);
}

// The drive's Trash for this user: $topdir/.Trash/$uid when $topdir/.Trash is a real sticky folder
// (the administrator's shared Trash), otherwise $topdir/.Trash-$uid.
OpenFolder driveTrash(const std::string& top) {
    OpenFolder topFolder = openFolder(top);
    if (!topFolder) return {};
    const std::string uid = std::to_string(getuid());
    struct stat st {};
    if (fstatat(topFolder.fd(), ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        (st.st_mode & S_ISVTX) != 0) {
        OpenFolder shared = openFolderBeneath(topFolder, ".Trash");
        // Still the sticky folder looked at, not one swapped in after the look.
        if (shared && shared.id() == FolderId{st.st_dev, st.st_ino})
            if (OpenFolder own = ownFolderIn(shared, uid, 0700)) return own;
    }
    return ownFolderIn(topFolder, ".Trash-" + uid, 0700);
}

Result<std::string> linuxTrash(const Places& places, const Item& item, int* errorNumber) {
    const std::string homeTrash = parentOf(places.trashDir);
    if (deviceOf(homeTrash) == item.device) {
        int error = 0;
        OpenFolder trash = ownFolder(homeTrash, 0700, true, &error);
        if (!trash) return failed(item.name, trashFolderFailure(homeTrash, error), errorNumber);
        return freedesktopMove(trash, item, item.realPath, errorNumber);
    }
    std::string top = topDirectory(item);
    if (top == item.realPath) return failed(item.name, Failure{EBUSY, "it is a whole drive"}, errorNumber);
    OpenFolder trashDir = driveTrash(top);
    if (!trashDir) return failed(item.name, leftInPlace("any Trash folder Larkspin can use"), errorNumber);
    std::string relative = item.realPath.substr(top == "/" ? 1 : top.size() + 1);
    return freedesktopMove(trashDir, item, relative, errorNumber);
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
    return renameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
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

Result<std::string> moveToTrash(const Places& places, const std::string& path, int* errorNumber,
                                const std::optional<FolderId>& approvedFolder) {
    Item item;
    if (auto f = locate(path, approvedFolder, item))
        return failed(item.name.empty() ? path : item.name, *f, errorNumber);
    if (places.profile == Profile::Mac) return macTrash(places, item, errorNumber);
    return linuxTrash(places, item, errorNumber);
}

} // namespace larkspin::platform
