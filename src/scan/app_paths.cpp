// The app list and the allocated size, shared by the app scan, the uninstaller and the security checks.
#include "scan/app_paths.hpp"

#include "platform/services.hpp"
#include "scan/guard.hpp"
#include "scan/scanner_walk.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspin::Protect {

namespace {

bool endsWithApp(std::string_view name) {
    return name.size() >= 4 && name.substr(name.size() - 4) == ".app";
}

// Every name in the folder but "." and "..", sorted so that the list is the same on every run (a Mac's
// file system lists in name order too); nothing when the folder cannot be listed. A link to a folder is
// followed, as listing a path does.
std::optional<std::vector<std::string>> listing(const std::string& folder) {
    int fd = scanwalk::openFolder(folder, true);
    if (fd < 0)
        return std::nullopt;
    scanwalk::DirStream dir(fd);
    scanwalk::DirStream::Entry entry;
    std::vector<std::string> names;
    while (dir.next(entry))
        names.emplace_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}

bool isRealFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::vector<std::string> appPaths(const std::optional<std::string>& root) {
    std::vector<std::string> roots;
    if (root)
        roots.push_back(*root);
    else
        roots = platform::places().appFolders;

    std::vector<std::string> out;
    for (const auto& given : roots) {
        auto folder = Guard::cleanPath(given);
        if (!folder)
            continue;
        auto names = listing(*folder);
        if (!names)
            continue;
        for (const auto& name : *names) {
            std::string path = scanwalk::join(*folder, name);
            if (root && !isRealFolder(path))
                continue;
            if (endsWithApp(name)) {
                out.push_back(std::move(path));
                continue;
            }
            if (name.front() == '.' || name == "Utilities")
                continue;
            auto inner = listing(path);
            if (!inner)
                continue;
            for (const auto& innerName : *inner)
                if (endsWithApp(innerName))
                    out.push_back(scanwalk::join(path, innerName));
        }
    }
    return out;
}

std::int64_t size(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return 0;
    std::int64_t bytes = scanwalk::allocated(st);
    if (S_ISDIR(st.st_mode)) {
        int fd = scanwalk::openFolder(path, false);
        if (fd >= 0)
            bytes += scanwalk::bytesBelow(
                fd, path, [] { return false; }, nullptr);
    }
    return bytes;
}

} // namespace larkspin::Protect
