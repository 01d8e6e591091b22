// The checks a self-hosted speed-test server's entry must pass wherever it is read: when the settings are
// saved and read, and when the speed test looks a server up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspin {

struct ServerAddress {
    std::string host; // lower case
    std::optional<int> port;
    std::string basePath; // always ends in "/"
};

// The address of a user's server, or nothing when any part of the entry fails the checks: an id "s" + 4
// to 12 of [a-z0-9], a plain-text name of at most 40 characters, and an https address of at most 200
// characters with a dotted host, no user, password, query or fragment, and a simple path. A path that
// names the server's ".php" script is cut back to its folder.
std::optional<ServerAddress> checkServerEntry(std::string_view id, std::string_view name,
                                              std::string_view address);

} // namespace larkspin
