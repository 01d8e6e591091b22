// organise and undoOrganise. The page sends only a plan's id: the plan the scan registered is the
// authority for what moves where.
#include "app/commands.hpp"
#include "store/registry.hpp"
#include "scan/organise.hpp"

namespace larkspin::commands {

void addOrganise(Bridge::Table& table) {
    table["organise"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        std::string id = Bridge::str(args, "id");
        Registry& registry = bridge.registry();
        bridge.submit(Bridge::Queue::Work, done,
                      [id, &registry]() -> Result<Json> { return SystemTools::organise(registry, id); });
    };

    table["undoOrganise"] = [](Bridge& bridge, const Json&, const Reply& done) {
        bridge.submit(Bridge::Queue::Work, done,
                      []() -> Result<Json> { return SystemTools::undoLastOrganise(); });
    };
}

} // namespace larkspin::commands
