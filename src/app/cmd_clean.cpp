// trash, putBack, lastClean and reveal.
#include "app/commands.hpp"
#include "app/confirm.hpp"
#include "store/registry.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/services.hpp"
#include "scan/guard.hpp"
#include "scan/system_tools.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace larkspin::commands {

namespace {

SystemTools::Found foundIn(Registry& registry) {
    return SystemTools::Found{[&registry](const std::string& path) { return registry.hasPath(path); },
                              [&registry](const std::vector<std::string>& paths) { registry.forgetPaths(paths); }};
}

using platform::FolderOnDevice;

// The volumes holding the paths, each once, with a folder on each that stays put while they move: the
// nearest existing folder above each path tells which.
std::vector<FolderOnDevice> volumesOf(const std::vector<std::string>& paths) {
    std::vector<FolderOnDevice> volumes;
    for (const auto& path : paths) {
        FolderOnDevice found = platform::nearestFolderAbove(path);
        if (std::none_of(volumes.begin(), volumes.end(),
                         [&](const FolderOnDevice& v) { return v.device == found.device; }))
            volumes.push_back(std::move(found));
    }
    return volumes;
}

// Free bytes of each volume, in the same order; -1 where it cannot be read.
std::vector<std::int64_t> freeBytes(const std::vector<FolderOnDevice>& volumes) {
    std::vector<std::int64_t> out;
    for (const auto& volume : volumes) out.push_back(platform::freeBytes(volume.folder).value_or(-1));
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
