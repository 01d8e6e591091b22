// hello, storage, appearance and openMail.
#include "app/commands.hpp"
#include "app/readings.hpp"
#include "platform/services.hpp"
#include "protect/quarantine.hpp"
#include "scan/scanner.hpp"
#include "scan/system_tools.hpp"
#include "store/store.hpp"

namespace larkspin::commands {

namespace {

// The page's start-up snapshot in one dictionary.
Json hello() {
    // Every reading lands under its own key, so a reading that comes back empty leaves only that
    // key empty and the rest of the snapshot is still filled.
    Json out = Json::object();
    out["home"] = platform::places().home;
    out["version"] = readings::version();
    // Recorded before the histories are read, so the snapshot's storage history holds this reading.
    out["volume"] = Scanner::volumeInfo();
    recordStorage(out["volume"]);
    out["fullDiskAccess"] = SystemTools::hasFullDiskAccess();
    // Reading the settings fills the settings cache, so the state read next describes that same file.
    out["settings"] = Store::settings();
    out["settingsState"] = Store::settingsState();
    out["bench"] = Store::history("bench.json");
    out["speed"] = Store::history("speed.json");
    out["storage"] = Store::history("storage.json");
    out["audits"] = Store::listAudits();
    out["quarantine"] = Protect::quarantineList();
    out["uptimeDays"] = readings::uptimeDays();
    out["power"] = readings::powerSummary();
    out["cores"] = readings::cores();
    out["macName"] = Bridge::macName();
    out["accent"] = Bridge::accentHex();
    // This is the same reading the lastClean command returns, so the page has it at start-up
    // without a second request.
    out["lastClean"] = SystemTools::lastClean();
    return out;
}

} // namespace

void addGeneral(Bridge::Table& table) {
    table["hello"] = [](Bridge& bridge, const Json&, const Reply& done) {
        // The snapshot reads many files, so it runs on the serial work queue rather than the main
        // thread; it is not built while another work job, such as a trash, is still running.
        bridge.submit(Bridge::Queue::Work, done, [] { return Result<Json>(hello()); });
    };

    // Unlike hello, this answers on the main thread at once, reading only the one history file.
    table["storage"] = [](Bridge&, const Json&, const Reply& done) { done.ok(Store::history("storage.json")); };

    table["appearance"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        std::string mode = Bridge::str(args, "mode");
        // Only these three modes pass. A missing or non-string mode reads as an empty string and
        // fails the same way, without calling the host.
        if (mode != "light" && mode != "dark" && mode != "auto") {
            done.fail("Unknown appearance");
            return;
        }
        // A host that never set the hook, such as the harness, still gets ok true, so the page is
        // not told of a failure.
        if (bridge.onAppearance) bridge.onAppearance(mode);
        done.ok(true);
    };

    table["openMail"] = [](Bridge& bridge, const Json& args, const Reply& done) {
        std::string to = Bridge::str(args, "to");
        // The page picks one of two fixed names and never supplies the address itself, so only
        // these two mail links can ever be opened.
        std::string_view address;
        if (to == "support")
            address = supportAddress;
        else if (to == "bugs")
            address = bugsAddress;
        else {
            done.fail("Unknown address");
            return;
        }
        std::string url = "mailto:" + std::string(address);
        // The reply below is sent before the posted job runs, so ok true means the link was handed
        // to the main thread, not that a mail program opened; with no workspace service nothing
        // opens.
        bridge.post(Bridge::Queue::Main, [url] {
            if (auto workspace = platform::services().workspace) workspace->openURL(url);
        });
        done.ok(true);
    };
}

} // namespace larkspin::commands
