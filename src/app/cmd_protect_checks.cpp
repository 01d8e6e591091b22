// protectFix: turns on one security setting that has a one-click fix, through the administrator step.
#include "app/commands.hpp"
#include "protect/checks.hpp"

namespace larkspin::commands {

void addProtectChecks(Bridge::Table& table) {
    table["protectFix"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        std::string id = Bridge::str(args, "id");
        // Only the ids this machine can fix; anything else is refused before any prompt.
        if (!Protect::oneClick(id)) {
            done.fail("Not allowed");
            return;
        }
        // The work queue waits while the administrator prompt is up on the main thread.
        bridge.submit(Bridge::Queue::Work, done, [id]() -> Result<Json> {
            auto fixed = Protect::fixSetting(id);
            if (!fixed.ok)
                return Result<Json>::failure(fixed.message);
            return Json{{"message", fixed.message}};
        });
    };
}

} // namespace larkspin::commands
