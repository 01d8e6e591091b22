// A server the speed test can measure against: one of the two built-in ones, or a self-hosted server
// of the common PHP speed-test kind that the user added by address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspin {

struct SpeedServer {
    enum class Kind { Cloudflare, Apple, Libre };

    std::string id;
    std::string name;
    Kind kind = Kind::Cloudflare;
    std::string host;
    std::optional<int> port;
    std::string basePath;

    static SpeedServer cloudflare();
    static SpeedServer apple();

    // A user's server, or nothing when any part of it fails the checks: an id "s" + 4 to 12 of [a-z0-9],
    // a plain-text name of at most 40 characters, and an https address of at most 200 characters with
    // a dotted host, no user, password, query or fragment, and a simple path. A path that names the
    // server's ".php" script is cut back to its folder; basePath always ends in "/".
    static std::optional<SpeedServer> custom(std::string_view id, std::string_view name,
                                             std::string_view address);

    // "cloudflare" or "" → Cloudflare; "apple" → Apple; otherwise the first server of the stored list
    // with that id, checked again; nothing when there is none or it no longer passes the checks.
    static std::optional<SpeedServer> find(std::string_view id);

    bool operator==(const SpeedServer&) const = default;
};

} // namespace larkspin
