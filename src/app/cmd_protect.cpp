// protectScan, quarantine and restore.
#include "app/commands.hpp"
#include "platform/launch.hpp"
#include "platform/services.hpp"
#include "protect/checks.hpp"
#include "protect/protect_scan.hpp"
#include "protect/quarantine.hpp"
#include "scan/guard.hpp"
#include "store/registry.hpp"
#include "store/store.hpp"

namespace larkspin::commands {

namespace {

// The other areas' steps of the protect scan.
Protect::ScanSteps scanSteps() {
    Protect::ScanSteps steps;
    steps.checks = [] { return Protect::checks(); };
    steps.updates = [] { return Protect::macOSUpdates(); };
    // steps.vulns joins once the security list of vulnerable apps exists.
    return steps;
}

// One audit file per quarantine and restore, so the user has a record of what was moved where.
void audit(std::string_view kind, const std::string& text) {
    Store::writeAudit(kind, text, false);
}

std::string quarantineAudit(const Json& threat, const std::string& message) {
    // Each field goes on its own line, only string entries of files are listed, and the outcome
    // message is added last only when it is not empty.
    std::string text = "Quarantined: " + json::str(threat, "name") + "\n";
    text += "Threat: " + json::str(threat, "threat") + "\n";
    text += "Found as: " + json::str(threat, "kind") + ", " + json::str(threat, "path") + "\n";
    text += "Files:\n";
    for (const auto& f : json::array(threat, "files"))
        if (f.is_string())
            text += "  " + f.get<std::string>() + "\n";
    if (!message.empty())
        text += message + "\n";
    return text;
}

std::string restoreAudit(const Protect::Manifest& found) {
    // Lists each moved entry's original location (its from member) from the manifest's note.
    std::string text = "Restored from quarantine: " + json::str(found.note, "name") + "\n";
    text += "Threat: " + json::str(found.note, "threat") + "\n";
    text += "Files put back:\n";
    for (const auto& m : json::array(found.note, "moved"))
        text += "  " + json::str(m, "from") + "\n";
    return text;
}

// A GNOME Settings panel name: lower-case letters, digits and hyphens.
bool isPanelName(std::string_view name) {
    // The length must be 1 to 40 and the first character a lower-case letter, so the argument can
    // never begin with a hyphen. For example, "network" passes, while "Network" and "-x" fail.
    if (name.empty() || name.size() > 40 || name.front() < 'a' || name.front() > 'z')
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

// The program is fixed here; the page only chooses the single panel argument given to it.
constexpr std::string_view kSettingsApp = "/usr/bin/gnome-control-center";

} // namespace

void addProtect(Bridge::Table& table) {
    table["protectScan"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        std::string targetId = Bridge::str(args, "target");
        // The job captures the bridge by reference. It runs on the bridge's own long queue, and
        // those queues stop first, finishing queued jobs while the bridge's other members are
        // still alive.
        bridge.submit(Bridge::Queue::Long, done, [&bridge, targetId]() -> Result<Json> {
            auto target = lookUpTarget(targetId);
            if (!target)
                return Result<Json>::failure(target.message());
            // Each step's progress becomes a "protect" event; path is added only when the scan
            // gives one.
            auto progress = [&bridge](const std::string& step, double p,
                                      const std::optional<std::string>& path) {
                Json payload = {{"step", step}, {"p", p}};
                if (path)
                    payload["path"] = *path;
                bridge.emit("protect", std::move(payload));
            };
            // The netLists setting counts as on when it has not been stored.
            return Protect::scan(target.value(), scanSteps(), Store::boolean("netLists", true), progress);
        });
    };

    // Opens where the user changes a setting: a System Settings pane on a Mac (url), a GNOME Settings
    // panel on Linux (panel). Nothing else is opened: the page names a pane, never a program.
    table["openPane"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        std::string url = Bridge::str(args, "url");
        std::string panel = Bridge::str(args, "panel");
        // A non-empty panel wins: url is then not looked at at all.
        if (!panel.empty()) {
            if (!isPanelName(panel)) {
                done.fail("Unknown settings panel");
                return;
            }
            // A failed start is reported as the settings program not being installed, and the
            // reply is sent at once.
            if (!platform::startDetached(std::string(kSettingsApp), {panel})) {
                done.fail("GNOME Settings isn't installed on this computer. Change this in your system's "
                          "settings.");
                return;
            }
            done.ok(true);
            return;
        }
        // rfind at position 0 is a prefix test: the url must start with the settings scheme and be
        // plain text of at most 300 characters.
        if (url.rfind("x-apple.systempreferences:", 0) != 0 || !Guard::isPlainText(url, 300)) {
            done.fail("Unknown settings pane");
            return;
        }
        bridge.post(Bridge::Queue::Main, [url] {
            if (auto workspace = platform::services().workspace)
                workspace->openURL(url);
        });
        done.ok(true);
    };

    table["quarantine"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        std::string id = Bridge::str(args, "id");
        // Ids the registry does not know are refused on the main thread before any work is queued.
        if (!bridge.registry().threat(id)) {
            done.fail(std::string(Protect::outOfDateMessage));
            return;
        }
        bridge.submit(Bridge::Queue::Work, done, [&bridge, id]() -> Result<Json> {
            // The threat is read again inside the job, and the audit is written only if it is
            // still there; the quarantine itself runs either way.
            auto threat = bridge.registry().threat(id);
            auto outcome = Protect::quarantine(id);
            if (!outcome.ok)
                return Result<Json>::failure(outcome.message);
            if (threat)
                audit("Quarantine", quarantineAudit(*threat, outcome.message));
            // The same message goes into the audit and, when it is plain text of at most 2000
            // characters, also to the page as a notice event.
            if (!outcome.message.empty() && Guard::isPlainText(outcome.message, 2000))
                bridge.emit("notice", {{"text", outcome.message}});
            return Protect::quarantineList();
        });
    };

    table["restore"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        std::string box = Bridge::str(args, "box");
        bridge.submit(Bridge::Queue::Work, done, [box]() -> Result<Json> {
            // The manifest is read before the restore, so the audit describes the box as it was;
            // no audit is written when there is no manifest.
            auto found = Protect::manifest(box);
            auto outcome = Protect::restore(box);
            if (!outcome.ok)
                return Result<Json>::failure(outcome.message);
            if (found)
                audit("Restore", restoreAudit(*found));
            // Success answers with the fresh quarantine list, the same reply quarantine gives.
            return Protect::quarantineList();
        });
    };
}

} // namespace larkspin::commands
