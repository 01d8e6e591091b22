// drives and pickFolder.
#include "app/commands.hpp"
#include "platform/services.hpp"
#include "scan/drives.hpp"

namespace larkspin::commands {

void addDrives(Bridge::Table& table) {
    table["drives"] = [](Bridge& bridge, const Json&, const Reply& done) {
        bridge.submit(Bridge::Queue::Work, done, [] { return Result<Json>(Drives::list()); });
    };

    // The picker is shown on the main thread, where the handler runs. The chosen folder is then checked
    // on the work queue: the check lists the connected drives, which may run the disk tools for seconds,
    // and the window must not freeze meanwhile.
    table["pickFolder"] = [](Bridge& bridge, const Json&, const Reply& done) {
        auto picker = platform::services().folderPicker;
        std::optional<std::string> chosen;
        if (picker)
            chosen = picker->pick(std::string(Drives::pickerPrompt));
        if (!chosen) {
            done.ok(Json{{"cancelled", true}});
            return;
        }
        bridge.submit(Bridge::Queue::Work, done, [path = *chosen]() -> Result<Json> {
            auto picked = Drives::choose(path);
            if (!picked.target)
                return BridgeError{picked.message.value_or(std::string(Drives::notThatFolderMessage))};
            const auto& t = *picked.target;
            return Json{{"id", t.id}, {"name", t.name}, {"kind", t.kind}, {"readOnly", t.readOnly}};
        });
    };
}

} // namespace larkspin::commands
