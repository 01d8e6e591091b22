// confirm and finish.
#include "app/commands.hpp"
#include "app/confirm.hpp"
#include "scan/guard.hpp"

namespace larkspin::commands {

void addApprovals(Bridge::Table& table) {
    table["confirm"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        std::string kind = Bridge::str(args, "kind");
        if (!Confirm::isKind(kind)) {
            done.fail("Unknown approval");
            return;
        }
        // The reason is shown in the system prompt; text the page could use to dress the prompt up as
        // something else is replaced by the neutral sentence.
        std::string reason = Bridge::str(args, "reason");
        if (!Guard::isPlainText(reason, 160))
            reason = "make the changes you selected";
        bool always = Bridge::boolean(args, "always");
        bridge.confirm().ask(reason, kind, always, [done](const Confirm::Answer& answer) {
            done.ok(Json{{"ok", answer.ok}, {"how", answer.how}, {"token", answer.token}});
        });
    };

    table["finish"] = [](Bridge& bridge, const Json&, const Reply& done) {
        bridge.confirm().finish();
        done.ok(true);
    };
}

} // namespace larkspin::commands
