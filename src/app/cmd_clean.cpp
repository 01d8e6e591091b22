// trash, putBack, lastClean and reveal.
#include "app/commands.hpp"
#include "app/confirm.hpp"
#include "app/registry.hpp"
#include "base/text.hpp"
#include "platform/services.hpp"
#include "scan/guard.hpp"
#include "scan/system_tools.hpp"

#include <algorithm>
#include <cstdint>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace larkspin::commands {

namespace {

SystemTools::Found foundIn(Registry& registry) {
    return SystemTools::Found{[&registry](const std::string& path) { return registry.hasPath(path); },
                              [&registry](const std::vector<std::string>& paths) { registry.forgetPaths(paths); }};
}

// One volume that holds some of the paths, and a folder on it that stays put while they move.
struct Volume {
    dev_t device = 0;
    std::string folder;
};

// The volumes holding the paths, each once: the nearest existing folder above each path tells which.
std::vector<Volume> volumesOf(const std::vector<std::string>& paths) {
    std::vector<Volume> volumes;
    for (const auto& path : paths) {
        std::string folder = path;
        struct stat st {};
        do {
            auto slash = folder.find_last_of('/');
            folder = slash == std::string::npos || slash == 0 ? "/" : folder.substr(0, slash);
        } while (stat(folder.c_str(), &st) != 0 && folder != "/");
        if (std::none_of(volumes.begin(), volumes.end(), [&](const Volume& v) { return v.device == st.st_dev; }))
            volumes.push_back({st.st_dev, folder});
    }
    return volumes;
}

// Free bytes of each volume, in the same order; -1 where it cannot be read.
std::vector<std::int64_t> freeBytes(const std::vector<Volume>& volumes) {
    std::vector<std::int64_t> out;
    for (const auto& volume : volumes) {
        struct statvfs vfs {};
        if (statvfs(volume.folder.c_str(), &vfs) != 0)
            out.push_back(-1);
        else
            out.push_back(static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize));
    }
    return out;
}

// The space the move gained, summed over the volumes; a volume that lost space (other programs write
// meanwhile) gained nothing.
std::int64_t gained(const std::vector<std::int64_t>& before, const std::vector<std::int64_t>& after) {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i)
        if (before[i] >= 0 && after[i] > before[i]) total += after[i] - before[i];
    return total;
}

} // namespace

void addClean(Bridge::Table& table) {
    table["trash"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        // The gate has checked the token already; whether it came straight from a prompt decides if
        // Trash folders and apps may be touched.
        bool fresh = bridge.confirm().isFresh(Bridge::str(args, "token"), "trash");
        std::vector<std::string> paths;
        for (const auto& path : Bridge::array(args, "paths"))
            if (path.is_string()) paths.push_back(path.get<std::string>());
        std::string batch = Bridge::str(args, "batch");
        Registry& registry = bridge.registry();
        bridge.submit(Bridge::Queue::Work, done, [paths, fresh, batch, &registry]() -> Result<Json> {
            auto volumes = volumesOf(paths);
            auto before = freeBytes(volumes);
            Json result = SystemTools::trash(paths, fresh, batch, foundIn(registry));
            result["trashFreedMB"] = text::decimalMB(gained(before, freeBytes(volumes)));
            return result;
        });
    };

    table["putBack"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        std::string batch = Bridge::str(args, "batch");
        bridge.submit(Bridge::Queue::Work, done, [batch]() -> Result<Json> { return SystemTools::putBack(batch); });
    };

    table["lastClean"] = [](Bridge& bridge, const Json&, const Reply& done) {
        bridge.submit(Bridge::Queue::Work, done, []() -> Result<Json> { return SystemTools::lastClean(); });
    };

    table["reveal"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        std::string path = Bridge::str(args, "path");
        auto clean = Guard::cleanPath(path);
        if (!clean || *clean != path || !bridge.registry().canReveal(path)) {
            done.fail("Not something Larkspin found");
            return;
        }
        bridge.post(Bridge::Queue::Main, [path] {
            if (auto workspace = platform::services().workspace) workspace->reveal(path);
        });
        done.ok(true);
    };
}

} // namespace larkspin::commands
