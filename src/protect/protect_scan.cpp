/*
 * Runs one protection scan of either this computer or a given drive or folder, and gathers every
 * step's answer into one JSON object. Setting checks and system updates run only for the computer;
 * for a target, these keys are filled with empty arrays and "updatesChecked" false. Both cases
 * then run the malware and signature steps over the same app paths, run the vulnerable-app step if
 * provided, and add the list version, rule count and quarantine list. Progress fractions rise
 * monotonically from 0.05 to 1.0 across the steps.
 */
#include "protect/protect_scan.hpp"

#include "platform/services.hpp"
#include "protect/malware.hpp"
#include "protect/quarantine.hpp"
#include "scan/app_paths.hpp"

namespace larkspin::Protect {

Json scan(const std::optional<Drives::Target>& target, const ScanSteps& steps, bool netLists,
          const ScanProgress& progress) {
    // Progress calls are dropped when no callback was given, so every step can report
    // unconditionally.
    auto report = [&](const std::string& step, double p, std::optional<std::string> path = std::nullopt) {
        if (progress)
            progress(step, p, path);
    };
    Json out = Json::object();
    if (!target) {
        report("Checking security settings", 0.05);
        out["checks"] = steps.checks ? steps.checks() : Json::array();
    } else {
        out["where"] = {{"id", target->id},
                        {"name", target->name},
                        {"kind", target->kind},
                        {"readOnly", target->readOnly}};
        out["checks"] = Json::array();
        out["updates"] = Json::array();
        out["updatesChecked"] = false;
    }

    // The same app path list feeds the signature step, the vulnerable-app step for a target, and
    // the "appsChecked" count.
    auto apps = target ? Protect::appPaths(target->path) : Protect::appPaths(std::nullopt);

    report("Looking for known malware", 0.2);
    // For the computer, the drive list stays empty and the malware step is told no target was
    // given. For a target, the list holds just that folder.
    std::vector<Drive> drives;
    if (target)
        drives.push_back({target->name, target->path});
    // The malware step's own fraction is mapped onto 0.2 to 0.45 of the whole; halfway through
    // reports 0.325.
    out["malware"] = malware(drives, target.has_value(), [&](const std::string& path, double fraction) {
        report("Looking for known malware", 0.2 + fraction * 0.25, path);
    });

    report("Checking app signatures", 0.45);
    // Signatures take up 0.45 to 0.8; the path argument from this step is not passed on.
    out["sign"] = signatures(apps, [&](double fraction, const std::string&) {
        report("Checking app signatures", 0.45 + fraction * 0.35);
    });

    if (!target) {
        // Asking for updates needs both the user's network setting and a provided step; otherwise
        // the report records that no check happened.
        if (netLists && steps.updates) {
            bool mac = platform::places().profile == platform::Profile::Mac;
            report(mac ? "Asking Apple for macOS updates" : "Asking for system updates", 0.8);
            out["updates"] = steps.updates();
            out["updatesChecked"] = true;
        } else {
            out["updates"] = Json::array();
            out["updatesChecked"] = false;
        }
    }

    // The vulnerable-app check joins here once the security list exists.
    out["vulnChecked"] = false;
    if (steps.vulns) {
        report("Checking apps for known security holes", 0.9);
        // A target's app paths are handed over explicitly; for the computer, nullopt leaves the
        // choice of apps to the step.
        auto v = steps.vulns(target ? std::optional<std::vector<std::string>>(apps) : std::nullopt);
        out["vulnFetch"] = v.fetch;
        out["vulns"] = v.rows;
        out["vulnList"] = v.summary;
        out["vulnChecked"] = true;
    }

    out["listVersion"] = std::string(listVersion);
    out["appsChecked"] = apps.size();
    out["rules"] = ruleCount();
    out["quarantine"] = quarantineList();
    // The final report has an empty step text at 1.0.
    report("", 1.0);
    return out;
}

} // namespace larkspin::Protect
