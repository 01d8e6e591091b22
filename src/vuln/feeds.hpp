// Where the signed feeds live, the keys that may sign them, and any extra certificate authority the app's
// HTTPS connections trust. The values come from the build (feeds_build.cpp); a host replaces them once at
// start (the test harness does, from its options) before any request is made. Nothing the page sends or the
// settings hold reaches them.
#pragma once

#include "base/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace larkspin::vuln {

struct Feed {
    std::string url;               // empty when the build names no server for this feed
    std::vector<std::string> keys; // standard Base64 of 32-byte Ed25519 public keys: current, then spare
};

struct Deployment {
    Feed securityList;
    Feed release;
    std::string extraTrustPem; // PEM certificates trusted besides the system's; empty for none
};

// The values this program was built with.
Deployment builtInDeployment();

// Replaces the values every later request uses; meant for a host at start, before any engine runs.
void installDeployment(Deployment d);
// The values in force: the installed ones, else the built-in ones.
Deployment deployment();

// Test builds: the text of a feeds file, {"securityList": {"url": U, "key": B64}, "release": {...}}, applied
// over d. Each feed named replaces that feed's address and both its keys with the one key given; a feed not
// named keeps its values. The address must be an https URL and the key the standard Base64 of 32 bytes.
Result<Deployment> withFeedsFile(Deployment d, std::string_view text);

} // namespace larkspin::vuln
