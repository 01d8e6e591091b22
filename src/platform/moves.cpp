#include "platform/moves.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace larkspin::platform {

namespace {

std::atomic<bool> stepWalkOnly{false};
std::atomic<bool> noExclusiveRename{false};

// 0 not asked yet, 1 openat2 works, -1 this kernel (or a filter in front of it) does not offer it.
std::atomic<int> openat2State{0};

constexpr int walkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

void setError(int* error, int code) {
    if (error) *error = code;
}

// The names of a path in order, or nothing when one is "." or "..": the walk only ever goes down.
std::optional<std::vector<std::string>> namesOf(std::string_view path) {
    std::vector<std::string> names;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        if (i >= path.size()) break;
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        std::string_view name = path.substr(i, end - i);
        if (name == "." || name == "..") return std::nullopt;
        names.emplace_back(name);
        i = end;
    }
    return names;
}

std::string joined(const std::string& base, const std::vector<std::string>& names) {
    std::string out = base == "/" ? "" : base;
    for (const auto& name : names) out.append("/").append(name);
    return out.empty() ? "/" : out;
}

// Why opening name inside dirFd as a folder failed: a link and a non-folder are told apart, since the
// kernels differ in which of ELOOP and ENOTDIR they give for a link with O_DIRECTORY | O_NOFOLLOW.
int stepError(int dirFd, const std::string& name, int code) {
    if (code != ELOOP && code != ENOTDIR) return code;
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return code;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    return S_ISDIR(st.st_mode) ? code : ENOTDIR;
}

OpenFolder finish(int fd, std::string path, int* error) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int code = errno;
        close(fd);
        setError(error, code);
        return {};
    }
    setError(error, 0);
    return OpenFolder(fd, std::move(path), FolderId{st.st_dev, st.st_ino});
}

// openat2 from rootFd, or -1 with errno, ENOSYS when this kernel (or a sandbox's filter in front of it)
// does not offer the call, which is then remembered.
int tryOpenat2(int rootFd, const std::string& relative) {
#if defined(__linux__) && defined(SYS_openat2)
    if (openat2State.load() < 0) {
        errno = ENOSYS;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<unsigned long long>(walkFlags);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    long fd = syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
    int code = fd >= 0 ? 0 : errno;
    // No such call (an older kernel), a structure it does not know, or a filter refusing the call
    // outright. EPERM counts only before openat2 ever answered, since afterwards it is the file system's.
    if (code == ENOSYS || code == E2BIG || (code == EPERM && openat2State.load() == 0)) {
        openat2State.store(-1);
        errno = ENOSYS;
        return -1;
    }
    openat2State.store(1);
    // The kernel asks for a retry when a rename elsewhere raced the lookup; the step walk needs none.
    if (code == EAGAIN) code = ENOSYS;
    errno = code;
    return code == 0 ? static_cast<int>(fd) : -1;
#else
    (void)rootFd;
    (void)relative;
    errno = ENOSYS;
    return -1;
#endif
}

int openWithOpenat2(int rootFd, const std::vector<std::string>& names) {
    if (stepWalkOnly.load()) {
        errno = ENOSYS;
        return -1;
    }
    std::string relative;
    for (const auto& name : names) relative.append(relative.empty() ? "" : "/").append(name);
    return tryOpenat2(rootFd, relative);
}

OpenFolder walk(int rootFd, const std::string& rootPath, std::string_view relative, int* error) {
    auto names = namesOf(relative);
    if (!names) {
        setError(error, EINVAL);
        return {};
    }
    std::string path = joined(rootPath, *names);
    if (names->empty()) {
        int fd = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            setError(error, errno);
            return {};
        }
        return finish(fd, std::move(path), error);
    }
    int fd = openWithOpenat2(rootFd, *names);
    if (fd >= 0) return finish(fd, std::move(path), error);
    if (errno != ENOSYS) {
        int code = errno;
        if (code == ELOOP || code == ENOTDIR || code == EXDEV) {
            // Name the first piece that is not a folder: a link (ELOOP), or something else (ENOTDIR).
            // EXDEV only comes from RESOLVE_BENEATH, which a walk without ".." or links never trips; it
            // is answered as a link all the same.
            code = code == EXDEV ? ELOOP : code;
            int at = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
            for (std::size_t k = 0; at >= 0 && k < names->size(); ++k) {
                int next = openat(at, (*names)[k].c_str(), walkFlags);
                if (next < 0) {
                    code = stepError(at, (*names)[k], errno);
                    break;
                }
                close(at);
                at = next;
            }
            if (at >= 0) close(at);
        }
        setError(error, code);
        return {};
    }
    int at = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (at < 0) {
        setError(error, errno);
        return {};
    }
    for (const auto& name : *names) {
        int next = openat(at, name.c_str(), walkFlags);
        if (next < 0) {
            int code = stepError(at, name, errno);
            close(at);
            setError(error, code);
            return {};
        }
        close(at);
        at = next;
    }
    return finish(at, std::move(path), error);
}

int renameAtFallback(int fromDir, const char* fromName, int toDir, const char* toName) {
    struct stat st {};
    if (fstatat(fromDir, fromName, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
        // linkat without AT_SYMLINK_FOLLOW gives a link a second name, never its target.
        if (linkat(fromDir, fromName, toDir, toName, 0) == 0) {
            if (unlinkat(fromDir, fromName, 0) == 0) return 0;
            int error = errno;
            unlinkat(toDir, toName, 0);
            return error;
        }
        if (errno == EEXIST) return EEXIST;
    }
    // A folder, or no second names on this file system: check, then rename.
    if (fstatat(toDir, toName, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return renameat(fromDir, fromName, toDir, toName) == 0 ? 0 : errno;
}

bool isName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

} // namespace

OpenFolder::~OpenFolder() {
    if (fd_ >= 0) close(fd_);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), id_(other.id_) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        id_ = other.id_;
    }
    return *this;
}

OpenFolder openFolder(std::string_view path, int* error) {
    if (path.empty() || path.front() != '/') {
        setError(error, EINVAL);
        return {};
    }
    int root = open("/", walkFlags);
    if (root < 0) {
        setError(error, errno);
        return {};
    }
    OpenFolder folder = walk(root, "/", path, error);
    close(root);
    return folder;
}

OpenFolder openFolderBeneath(const OpenFolder& root, std::string_view relative, int* error) {
    if (!root || (!relative.empty() && relative.front() == '/')) {
        setError(error, EINVAL);
        return {};
    }
    return walk(root.fd(), root.path(), relative, error);
}

OpenFolder ownFolderIn(const OpenFolder& parent, const std::string& name, mode_t mode, int* error) {
    if (!parent || !isName(name)) {
        setError(error, EINVAL);
        return {};
    }
    if (mkdirat(parent.fd(), name.c_str(), 0700) == 0) {
        // Made just now, 0700 whatever the umask: give it exactly mode through its own descriptor, never
        // by path. A mode without the owner's read right (a shared drop folder) is set last of all.
        int fd = openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            setError(error, stepError(parent.fd(), name, errno));
            return {};
        }
        int rc = fchmod(fd, mode);
        int code = errno;
        close(fd);
        if (rc != 0) {
            setError(error, code);
            return {};
        }
    } else if (errno != EEXIST) {
        setError(error, errno);
        return {};
    }
    OpenFolder folder = walk(parent.fd(), parent.path(), name, error);
    if (!folder) return folder;
    struct stat st {};
    if (fstat(folder.fd(), &st) != 0) {
        setError(error, errno);
        return {};
    }
    if (st.st_uid != getuid()) {
        setError(error, EPERM);
        return {};
    }
    return folder;
}

namespace {

// Walks to the folder holding the last name of path, making the missing folders on the way with mode
// (less the umask) when make is set; the last name itself is left to the caller.
OpenFolder openAbove(std::string_view path, mode_t mode, bool make, std::string& last, int* error) {
    auto names = namesOf(path);
    if (path.empty() || path.front() != '/' || !names || names->empty()) {
        setError(error, EINVAL);
        return {};
    }
    last = names->back();
    OpenFolder at = openFolder("/", error);
    for (std::size_t k = 0; at && k + 1 < names->size(); ++k) {
        const std::string& name = (*names)[k];
        int code = 0;
        OpenFolder next = walk(at.fd(), at.path(), name, &code);
        if (!next && code == ENOENT && make) {
            if (mkdirat(at.fd(), name.c_str(), mode) != 0 && errno != EEXIST) {
                setError(error, errno);
                return {};
            }
            next = walk(at.fd(), at.path(), name, &code);
        }
        setError(error, code);
        at = std::move(next);
    }
    return at;
}

} // namespace

OpenFolder ownFolder(std::string_view path, mode_t mode, bool makeAbove, int* error) {
    std::string last;
    OpenFolder above = openAbove(path, mode, makeAbove, last, error);
    if (!above) return above;
    return ownFolderIn(above, last, mode, error);
}

OpenFolder makeFolders(std::string_view path, mode_t mode, int* error) {
    std::string last;
    OpenFolder above = openAbove(path, mode, true, last, error);
    if (!above) return above;
    int code = 0;
    OpenFolder folder = walk(above.fd(), above.path(), last, &code);
    if (!folder && code == ENOENT) {
        if (mkdirat(above.fd(), last.c_str(), mode) != 0 && errno != EEXIST) {
            setError(error, errno);
            return {};
        }
        folder = walk(above.fd(), above.path(), last, &code);
    }
    setError(error, code);
    return folder;
}

std::optional<FolderId> folderId(std::string_view path, int* error) {
    OpenFolder folder = openFolder(path, error);
    if (!folder) return std::nullopt;
    return folder.id();
}

std::optional<bool> entryExists(std::string_view path) {
    auto slash = path.find_last_of('/');
    if (path.empty() || path.front() != '/' || slash == std::string_view::npos) return std::nullopt;
    std::string name(path.substr(slash + 1));
    if (!isName(name)) return std::nullopt;
    int error = 0;
    OpenFolder folder = openFolder(slash == 0 ? std::string_view("/") : path.substr(0, slash), &error);
    if (!folder) {
        if (error == ENOENT) return false;
        return std::nullopt;
    }
    struct stat st {};
    if (fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return std::nullopt;
}

int renameNoReplaceAt(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
#ifdef __linux__
    if (!noExclusiveRename.load()) {
        if (renameat2(fromDir, fromName.c_str(), toDir, toName.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return errno;
    }
#endif
    return renameAtFallback(fromDir, fromName.c_str(), toDir, toName.c_str());
}

int moveItem(const std::string& from, const std::string& to, const Approved& approved) {
    auto split = [](const std::string& path, std::string& folder, std::string& name) {
        auto slash = path.find_last_of('/');
        if (path.empty() || path.front() != '/' || slash == std::string::npos) return false;
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
        return isName(name);
    };
    std::string fromFolder, fromName, toFolder, toName;
    if (!split(from, fromFolder, fromName) || !split(to, toFolder, toName)) return EINVAL;
    int error = 0;
    OpenFolder source = openFolder(fromFolder, &error);
    if (!source) return error;
    if (approved.from && source.id() != *approved.from) return ESTALE;
    OpenFolder target = openFolder(toFolder, &error);
    if (!target) return error;
    if (approved.to && target.id() != *approved.to) return ESTALE;
    return renameNoReplaceAt(source.fd(), fromName, target.fd(), toName);
}

void setMoveModesForTesting(MoveModes modes) {
    stepWalkOnly.store(modes.stepWalk);
    noExclusiveRename.store(modes.noExclusiveRename);
}

bool kernelWalksWithOpenat2() {
    if (openat2State.load() == 0) {
        // Any answer but "no such call" settles it; the name need not exist.
        int root = open("/", walkFlags);
        if (root >= 0) {
            int fd = tryOpenat2(root, "larkspin-openat2-probe");
            if (fd >= 0) close(fd);
            close(root);
        }
    }
    return openat2State.load() > 0;
}

} // namespace larkspin::platform
