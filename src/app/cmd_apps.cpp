// appLeftovers and apps.
#include "app/commands.hpp"
#include "store/registry.hpp"
#include "base/text.hpp"
#include "scan/app_paths.hpp"
#include "scan/scanner.hpp"
#include "scan/uninstall.hpp"

#include <algorithm>
#include <set>

namespace larkspin::commands {

namespace {

bool endsWithApp(std::string_view path) {
    return path.size() >= 4 && path.substr(path.size() - 4) == ".app";
}

// The installed apps for the page's pickers: one entry per distinct name, in the app list's order before
// sorting, so that the first app listed under a name is the one shown.
Json installedApps() {
    struct App {
        std::string name;
        std::string icon;
    };
    std::vector<App> apps;
    std::set<std::string> taken;
    for (const auto& path : Protect::appPaths(std::nullopt)) {
        std::string name = path.substr(path.find_last_of('/') + 1);
        for (auto at = name.find(".app"); at != std::string::npos; at = name.find(".app", at))
            name.erase(at, 4);
        if (name.empty() || !taken.insert(name).second)
            continue;
        apps.push_back({std::move(name), Scanner::iconDataURL(path, 32).value_or("")});
    }
    std::stable_sort(apps.begin(), apps.end(),
                     [](const App& a, const App& b) { return text::compareLocalized(a.name, b.name) < 0; });
    Json out = Json::array();
    for (auto& app : apps)
        out.push_back({{"name", std::move(app.name)}, {"icon", std::move(app.icon)}});
    return out;
}

} // namespace

void addApps(Bridge::Table& table) {
    // Only an app a scan showed may be looked at: the page names it by its path.
    table["appLeftovers"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        std::string id = Bridge::str(args, "id");
        Registry& registry = bridge.registry();
        if (!registry.hasPath(id) || !endsWithApp(id)) {
            done.fail(std::string(notAnAppMessage));
            return;
        }
        bridge.submit(Bridge::Queue::Work, done,
                      [id, &registry]() -> Result<Json> { return Uninstall::leftovers(id, registry); });
    };

    table["apps"] = [](Bridge& bridge, const Json&, const Reply& done) {
        bridge.submit(Bridge::Queue::Work, done, [] { return Result<Json>(installedApps()); });
    };
}

} // namespace larkspin::commands
