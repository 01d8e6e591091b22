/*
 * Builds the servers the speed test measures against. There are two fixed ones, and user entries
 * whose checked host, port and folder from checkServerEntry become a Libre server with the given
 * id and name.
 */
#include "health/speed_server.hpp"

#include "base/server_address.hpp"
#include "store/store.hpp"

#include <utility>

namespace larkspin {

SpeedServer SpeedServer::cloudflare() {
    return {"cloudflare", "Cloudflare", Kind::Cloudflare, "speed.cloudflare.com", std::nullopt, "/"};
}

SpeedServer SpeedServer::apple() { return {"apple", "Apple", Kind::Apple, "", std::nullopt, ""}; }

std::optional<SpeedServer> SpeedServer::custom(std::string_view id, std::string_view name,
                                               std::string_view address) {
    auto checked = checkServerEntry(id, name, address);
    if (!checked) return std::nullopt;
    return SpeedServer{std::string(id), std::string(name), Kind::Libre, std::move(checked->host), checked->port,
                       std::move(checked->basePath)};
}

std::optional<SpeedServer> SpeedServer::find(std::string_view id) {
    if (id.empty() || id == "cloudflare") return cloudflare();
    if (id == "apple") return apple();
    for (const auto& entry : Store::speedServers()) {
        // The first stored entry with this id decides. If it fails the checks now, the result is
        // nothing, even when a later entry with the same id would pass.
        if (!entry.is_object() || json::str(entry, "id") != id) continue;
        return custom(id, json::str(entry, "name"), json::str(entry, "url"));
    }
    return std::nullopt;
}

} // namespace larkspin
