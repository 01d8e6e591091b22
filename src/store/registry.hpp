// What native code itself has shown to the page. The page may only ask us to act on items a scan since
// start reported: every acting command looks its item up here first. Nothing is stored on disk.
#pragma once

#include "base/json.hpp"
#include "base/locked.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace larkspin {

class Registry {
  public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    static Registry& shared();

    // Paths are compared as exact strings: callers store and look up the same cleaned absolute paths
    // they reported to the page.
    void addPaths(const std::vector<std::string>& paths);
    bool hasPath(const std::string& path) const;
    void forgetPaths(const std::vector<std::string>& paths);

    void setLogin(const std::string& id, Json record);
    std::optional<Json> login(const std::string& id) const;

    void setPlan(const std::string& id, Json record);
    std::optional<Json> plan(const std::string& id) const;

    void addBundle(const std::string& path);
    bool hasBundle(const std::string& path) const;

    void setThreat(const std::string& id, Json record);
    std::optional<Json> threat(const std::string& id) const;

    // Paths that may be shown or previewed but never acted on.
    void addReveal(const std::string& path);
    bool canReveal(const std::string& path) const;

  private:
    struct Items {
        std::set<std::string> paths;
        std::map<std::string, Json> loginItems;
        std::map<std::string, Json> orgPlans;
        std::set<std::string> bundles;
        std::map<std::string, Json> threats;
        std::set<std::string> reveal;
    };
    static std::optional<Json> find(const std::map<std::string, Json>& table, const std::string& id);

    Locked<Items> items_;
};

} // namespace larkspin
