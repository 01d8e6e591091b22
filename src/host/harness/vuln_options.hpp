// The harness's network options: an extra certificate authority and replacement feeds, so that tests can
// point the engine at a local HTTPS server with keys of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspin::harness {

struct VulnOptions {
    std::optional<std::string> trustCa; // --trust-ca FILE
    std::optional<std::string> feeds;   // --feeds FILE
};

// True when arg is one of these options (value is then taken); false leaves arg to the other options.
// A known option with an empty value sets ok to false.
bool parseVulnOption(std::string_view arg, std::string_view value, VulnOptions& o, bool& ok);

// Reads the files and installs the feeds and trust for every later request; on failure prints the problem
// on stderr and returns false.
bool installVulnOptions(const VulnOptions& o);

} // namespace larkspin::harness
