/*
 * File-system queries built directly on lstat, stat and statvfs, with every failure turned into
 * false, a fallback folder or nullopt.
 */
#include "platform/files.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <vector>

namespace larkspin::platform {

bool hasLinkInParents(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        if (i >= path.size()) break;
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        pieces.push_back(path.substr(i, end - i));
        i = end;
    }
    // Only ancestors are checked, so the last piece is left out, and with fewer than two pieces
    // there is nothing to test. For example, "/a//b/c" splits into a, b, c, and lstat checks "/a"
    // and then "/a/b".
    if (pieces.size() < 2) return false;
    std::string prefix;
    for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
        prefix += '/';
        prefix.append(pieces[k]);
        struct stat st {};
        // A missing or unreadable ancestor ends the search with false rather than an error.
        if (lstat(prefix.c_str(), &st) != 0) return false;
        if (S_ISLNK(st.st_mode)) return true;
    }
    return false;
}

FolderOnDevice nearestFolderAbove(const std::string& path) {
    std::string folder = path;
    struct stat st {};
    // The last piece is dropped before the first stat, so path itself is never tested: "/x/y"
    // tries "/x" and then "/".
    do {
        auto slash = folder.find_last_of('/');
        folder = slash == std::string::npos || slash == 0 ? "/" : folder.substr(0, slash);
    } while (stat(folder.c_str(), &st) != 0 && folder != "/");
    return {st.st_dev, folder};
}

std::optional<std::int64_t> freeBytes(const std::string& folder) {
    struct statvfs vfs {};
    if (statvfs(folder.c_str(), &vfs) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, each f_frsize bytes long.
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

} // namespace larkspin::platform
