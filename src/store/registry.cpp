/*
 * Keeps six in-memory tables of what has been reported: three path sets (acting paths, bundles,
 * reveal-only paths) and three id-keyed record maps (login items, plans, threats). Every method
 * does its read or write inside items_.with, so all tables live in one guarded Items value.
 * Lookups hand back a copy of the stored record, or nothing for an unknown id.
 */
#include "store/registry.hpp"

namespace larkspin {

// A function-local static, so the one shared registry is built on first use; copying is deleted,
// so callers can only hold references to it.
Registry& Registry::shared() {
    static Registry instance;
    return instance;
}

// Returns the record by value, so nothing refers into the guarded map once the lambda has
// returned.
std::optional<Json> Registry::find(const std::map<std::string, Json>& table, const std::string& id) {
    auto it = table.find(id);
    if (it == table.end())
        return std::nullopt;
    return it->second;
}

void Registry::addPaths(const std::vector<std::string>& paths) {
    items_.with([&](Items& r) { r.paths.insert(paths.begin(), paths.end()); });
}

bool Registry::hasPath(const std::string& path) const {
    return items_.with([&](const Items& r) { return r.paths.count(path) > 0; });
}

// Erasing a path that was never added does nothing. Reveal entries are left alone, so a path also
// passed to addReveal stays revealable.
void Registry::forgetPaths(const std::vector<std::string>& paths) {
    items_.with([&](Items& r) {
        for (const auto& p : paths)
            r.paths.erase(p);
    });
}

// Replaces any earlier record under the same id; the record is taken by value and moved in.
void Registry::setLogin(const std::string& id, Json record) {
    items_.with([&](Items& r) { r.loginItems[id] = std::move(record); });
}

std::optional<Json> Registry::login(const std::string& id) const {
    return items_.with([&](const Items& r) { return find(r.loginItems, id); });
}

void Registry::setPlan(const std::string& id, Json record) {
    items_.with([&](Items& r) { r.orgPlans[id] = std::move(record); });
}

std::optional<Json> Registry::plan(const std::string& id) const {
    return items_.with([&](const Items& r) { return find(r.orgPlans, id); });
}

void Registry::addBundle(const std::string& path) {
    items_.with([&](Items& r) { r.bundles.insert(path); });
}

bool Registry::hasBundle(const std::string& path) const {
    return items_.with([&](const Items& r) { return r.bundles.count(path) > 0; });
}

void Registry::setThreat(const std::string& id, Json record) {
    items_.with([&](Items& r) { r.threats[id] = std::move(record); });
}

std::optional<Json> Registry::threat(const std::string& id) const {
    return items_.with([&](const Items& r) { return find(r.threats, id); });
}

void Registry::addReveal(const std::string& path) {
    items_.with([&](Items& r) { r.reveal.insert(path); });
}

// Every path accepted by hasPath is also revealable, while reveal-only paths never pass hasPath.
bool Registry::canReveal(const std::string& path) const {
    return items_.with([&](const Items& r) { return r.reveal.count(path) > 0 || r.paths.count(path) > 0; });
}

} // namespace larkspin
