// The whole protect scan: the security settings, the system's pending updates, the malware scan, the
// signature check of apps, the quarantine list and (once the security list exists) vulnerable apps, in
// that order, with progress for each step, built into one report for the page.
#pragma once

#include "base/json.hpp"
#include "scan/drives.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace larkspin::Protect {

// Progress of the whole scan: the step's text, the fraction of the whole scan, and during the malware
// step the path being looked at (empty otherwise).
using ScanProgress =
    std::function<void(const std::string& step, double p, const std::optional<std::string>& path)>;

// What a step of the scan that another area provides answers.
struct VulnResult {
    std::string fetch; // what refreshing the security list said
    Json rows = Json::array();
    Json summary = Json::object();
};

struct ScanSteps {
    std::function<Json()> checks;  // the security settings rows
    std::function<Json()> updates; // the system's pending updates
    // Vulnerable apps among the given app paths (a drive) or the installed apps (nothing). Not set until
    // the security list exists: the report then says the step did not run ("vulnChecked" false).
    std::function<VulnResult(const std::optional<std::vector<std::string>>& appPaths)> vulns;
};

// target: a drive or folder to scan instead of this computer. netLists: the setting that allows asking
// the system's update service.
Json scan(const std::optional<Drives::Target>& target, const ScanSteps& steps, bool netLists,
          const ScanProgress& progress);

} // namespace larkspin::Protect
