// saveSettings, audit, openAudit and readAudit.
#include "app/commands.hpp"
#include "app/confirm.hpp"
#include "platform/services.hpp"
#include "store/store.hpp"

namespace larkspin::commands {

namespace {

// Whether saving `next` changes one of the settings that steer what the program does without asking:
// the scheduled tasks, where audit files go, and how long approvals are remembered. The comparison is
// made on what would actually be stored (the sanitized form): a value the schema rewrites on the way in
// (a "true" string for a task's charger rule, say) must not slip a change past the approval.
bool changesSensitive(const Json& stored, const Json& next) {
    Json clean = Store::sanitize(next);
    return Bridge::autoSignature(stored) != Bridge::autoSignature(clean) ||
           json::str(stored, "auditFolder") != json::str(clean, "auditFolder") ||
           json::str(stored, "adminMemory") != json::str(clean, "adminMemory");
}

Result<Json> saveSettings(Bridge& bridge, const Json& next, const std::string& token) {
    Json stored = Store::settings();
    std::string state = Store::settingsState();
    if (state == "ok" && changesSensitive(stored, next) && !bridge.confirm().valid(token, "saveSettings"))
        return BridgeError{"needs-approval"};
    if (!Store::saveSettings(next))
        return BridgeError{"Couldn't save settings"};

    Json reply = Json::object();
    // Applying a changed openAtLogin (its failure under "loginError") and re-applying the scheduler when
    // the tasks or the update-check choice changed (its result under "automation") belong here, between
    // `stored` and `next`, once the login-item and scheduler engines exist.
    bridge.onMain([](Bridge& b) {
        if (b.onSettingsChanged)
            b.onSettingsChanged();
    });
    return reply;
}

std::string lastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

void addSettings(Bridge::Table& table) {
    table["saveSettings"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        auto it = args.find("settings");
        if (it == args.end() || !it->is_object()) {
            done.fail("No settings");
            return;
        }
        Json next = *it;
        std::string token = Bridge::str(args, "token");
        bridge.submit(Bridge::Queue::Work, done,
                      [&bridge, next = std::move(next), token] { return saveSettings(bridge, next, token); });
    };

    table["audit"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        std::string kind = Bridge::str(args, "kind");
        std::string text = Bridge::str(args, "text");
        bool csv = Bridge::boolean(args, "csv");
        bridge.submit(Bridge::Queue::Work, done, [kind, text, csv]() -> Result<Json> {
            auto path = Store::writeAudit(kind, text, csv);
            if (!path)
                return BridgeError{
                    "Couldn't write the audit file. Check the folder in Settings \u203A Audit & history."};
            return Json{{"path", *path}, {"name", lastComponent(*path)}, {"audits", Store::listAudits()}};
        });
    };

    table["openAudit"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        auto path = Store::isAuditFile(Bridge::str(args, "name"));
        if (!path) {
            done.fail("Unknown audit");
            return;
        }
        bridge.post(Bridge::Queue::Main, [file = *path] {
            if (auto workspace = platform::services().workspace)
                workspace->openFile(file);
        });
        done.ok(true);
    };

    table["readAudit"] = [](Bridge&, const Json& args, const Reply& done) {
        auto text = Store::readAudit(Bridge::str(args, "name"));
        if (!text) {
            done.fail("Unknown audit");
            return;
        }
        done.ok(*text);
    };
}

} // namespace larkspin::commands
