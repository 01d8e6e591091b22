// The "tree" section: the disk-usage rows of the user's own places, or of the scan target.
#include "store/registry.hpp"
#include "platform/services.hpp"
#include "scan/guard.hpp"
#include "scan/scanner.hpp"

#include <cmath>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace larkspin {

namespace {

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The places a whole-disk tree walks, in order: the home folder, then the shared places where apps and
// shared data live (mac profile: /Applications, /Library, /Users/Shared; linux profile: the profile's
// application folders). Only folders that exist are walked, and a folder that lies inside another root,
// or holds one, is left out so that nothing is counted twice.
std::vector<std::string> treeRoots(const platform::Places& places) {
    std::vector<std::string> candidates = {places.home};
    if (places.profile == platform::Profile::Mac) {
        candidates.insert(candidates.end(), {"/Applications", "/Library", "/Users/Shared"});
    } else {
        candidates.insert(candidates.end(), places.appFolders.begin(), places.appFolders.end());
    }
    std::vector<std::string> roots;
    for (auto& candidate : candidates) {
        if (candidate.empty() || !isDirectory(candidate))
            continue;
        bool overlaps = false;
        for (const auto& root : roots)
            overlaps = overlaps || Guard::isInside(candidate, root) || Guard::isInside(root, candidate);
        if (!overlaps)
            roots.push_back(candidate);
    }
    return roots;
}

std::int64_t megabytesToBytes(const Json& mb) {
    if (!mb.is_number())
        return 1'000'000;
    return static_cast<std::int64_t>(std::llround(mb.get<double>() * 1'000'000.0));
}

} // namespace

Json scanTree(Scanner& scanner) {
    std::int64_t expected = megabytesToBytes(Scanner::volumeInfo().value("used", Json()));
    std::vector<std::string> roots;
    Json targetInfo;
    if (scanner.target) {
        const auto& t = *scanner.target;
        roots.push_back(t.path);
        std::int64_t total = 0, used = 0;
        struct statvfs v;
        if (::statvfs(t.path.c_str(), &v) == 0) {
            total = static_cast<std::int64_t>(v.f_blocks * v.f_frsize);
            used = total - static_cast<std::int64_t>(v.f_bavail * v.f_frsize);
        }
        expected = std::max<std::int64_t>(used, 1);
        targetInfo = {{"id", t.id},
                      {"name", t.name},
                      {"kind", t.kind},
                      {"path", t.path},
                      {"readOnly", t.readOnly},
                      {"total", text::decimalMB(total)},
                      {"used", text::decimalMB(used)}};
    } else {
        roots = treeRoots(platform::places());
    }

    Json rows = Json::array();
    std::int64_t scanned = 0;
    for (const auto& root : roots)
        scanned += scanner.walk(root, rows, scanned, expected);

    std::vector<std::string> paths;
    paths.reserve(rows.size());
    for (const auto& row : rows)
        paths.push_back(row[0].get<std::string>());
    scanner.registry().addPaths(paths);

    Json out = {{"rows", std::move(rows)},
                {"roots", roots},
                {"scanned", text::decimalMB(scanned)},
                {"home", scanner.home}};
    if (scanner.target)
        out["target"] = std::move(targetInfo);
    return out;
}

} // namespace larkspin
