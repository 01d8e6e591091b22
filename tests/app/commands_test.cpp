/*
 * Runs bridge commands through the BridgeTest request helper and checks each reply's ok flag and
 * value. Fakes for the kernel, workspace, power source, owner authentication and main loop are
 * configured before a command is sent. Store is used both to seed files beforehand and to inspect
 * what a command saved. Workspace open requests are queued on the loop, so tests call runPending
 * before reading them.
 */
#include "app/commands.hpp"
#include "app_world.hpp"
#include "base/clock.hpp"
#include "store/store.hpp"

#include <filesystem>
#include <set>

using namespace larkspin;
using namespace std::chrono_literals;
using larkspin::testing::BridgeTest;

namespace {

// Collects a reply's top-level keys into a set, so a whole field list can be compared regardless
// of order.
std::set<std::string> keysOf(const Json& dict) {
    std::set<std::string> out;
    for (const auto& [k, v] : dict.items())
        out.insert(k);
    return out;
}

class CommandsTest : public BridgeTest {
  protected:
    // Increments on every request, so each request in a test carries its own id, starting at 1.
    long long nextId = 1;
    // A copy: later replies may move the recorder's entries.
    larkspin::testing::Recorder::Answer send(const std::string& cmd, Json args = Json::object()) {
        // request yields an optional answer; when none arrives the test fails naming the command,
        // and a not-ok answer with a null value is returned so later checks fail instead of
        // dereferencing nothing.
        auto answer = request(nextId++, cmd, std::move(args));
        EXPECT_TRUE(answer) << cmd;
        return answer ? *answer : larkspin::testing::Recorder::Answer{0, false, nullptr};
    }
};

} // namespace

// ---- hello ----

TEST_F(CommandsTest, HelloCarriesTheStartUpSnapshot) {
    // Boot was 73 hours ago and uptimeDays is expected to be 3, so uptime is reported in whole
    // days: 73 / 24 = 3.04 rounds down to 3.
    auto boot = clock::now() - (72h + 1h);
    kernel->set({.ticks = {}, .memory = {}, .swap = {}, .bootTime = boot, .processors = 6});
    workspace->setComputerName("Studio");
    workspace->setAccent("#ff2d55");
    auto a = send("hello");
    ASSERT_TRUE(a.ok) << a.value;
    const Json& h = a.value;
    // The key set is exact, so adding or dropping a hello field means updating this list.
    EXPECT_EQ(keysOf(h),
              (std::set<std::string>{"home", "version", "settings", "settingsState", "bench", "speed",
                                     "storage", "audits", "uptimeDays", "power", "cores", "macName", "accent",
                                     "lastClean", "volume", "fullDiskAccess", "quarantine"}));
    EXPECT_EQ(h["home"], home);
    EXPECT_EQ(h["quarantine"], Json::array());
    EXPECT_TRUE(h["version"].is_string());
    EXPECT_FALSE(h["version"].get<std::string>().empty());
    EXPECT_EQ(h["settings"], Json::object());
    // "none" is the state for a fresh home where no settings file has been written yet.
    EXPECT_EQ(h["settingsState"], "none");
    for (const char* history : {"bench", "speed", "audits"})
        EXPECT_EQ(h[history], Json::array()) << history;
    // The snapshot records the startup volume's figures in the storage history on its way.
    ASSERT_EQ(h["storage"].size(), 1u);
    EXPECT_EQ(h["storage"][0]["total"], h["volume"]["total"]);
    EXPECT_EQ(h["volume"]["name"], "Macintosh HD");
    EXPECT_EQ(h["fullDiskAccess"], true); // none of the private folders exists in a fresh home
    EXPECT_EQ(h["uptimeDays"], 3);
    EXPECT_EQ(h["cores"], 6);
    EXPECT_EQ(h["macName"], "Studio");
    // The accent was set in lower case and comes back in upper case.
    EXPECT_EQ(h["accent"], "#FF2D55");
    EXPECT_EQ(h["lastClean"], Json::object());
}

TEST_F(CommandsTest, HelloReflectsSavedSettingsAndHistories) {
    // Seeds a saved settings file and one storage history entry directly through Store before
    // hello runs.
    ASSERT_TRUE(Store::saveSettings({{"theme", "dark"}}));
    Store::appendHistory("storage.json", {{"t", 1}, {"free", 10.5}}, 400);
    // No boot time and zero processors exercise the fallbacks checked below.
    kernel->set({.ticks = {}, .memory = {}, .swap = {}, .bootTime = std::nullopt, .processors = 0});
    auto a = send("hello");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value["settings"]["theme"], "dark");
    EXPECT_EQ(a.value["settingsState"], "ok");
    // The old entry stays; the snapshot's own reading follows it.
    ASSERT_EQ(a.value["storage"].size(), 2u);
    EXPECT_EQ(a.value["storage"][0]["free"], 10.5);
    EXPECT_EQ(a.value["storage"][1]["free"], a.value["volume"]["free"]);
    EXPECT_EQ(a.value["uptimeDays"], 0); // boot time unknown
    EXPECT_EQ(a.value["cores"], 1);      // never fewer than one
    // The storage command returns the same history hello produced, so hello's appended reading was
    // kept.
    EXPECT_EQ(send("storage").value, a.value["storage"]);
}

TEST_F(CommandsTest, PowerSummary) {
    using Source = platform::Power::Source;
    // Builds a Source with only the three fields these cases vary.
    auto source = [](bool present, bool onBattery, int percent) {
        Source s;
        s.present = present;
        s.onBattery = onBattery;
        s.percent = percent;
        return s;
    };
    struct Case {
        Source source;
        bool low;
        Json expected;
    };
    // The Low Power suffix appears only while on battery: the fourth case has low power set but
    // reports "Charger". A percent of -1 becomes null, and a known percent is still reported when
    // the machine is not on battery.
    const Case cases[] = {
        {source(true, true, 57),
         true,
         {{"source", "Battery 57% \u00B7 Low Power"}, {"battery", true}, {"percent", 57}}},
        {source(true, true, 57), false, {{"source", "Battery 57%"}, {"battery", true}, {"percent", 57}}},
        {source(true, true, -1), false, {{"source", "Battery"}, {"battery", true}, {"percent", nullptr}}},
        {source(true, false, 80), true, {{"source", "Charger"}, {"battery", false}, {"percent", 80}}},
        {source(false, false, -1), false, {{"source", "Charger"}, {"battery", false}, {"percent", nullptr}}},
    };
    for (const auto& c : cases) {
        // Each case reconfigures the power fake and reads the summary through a fresh hello.
        power->set(c.source, c.low);
        auto a = send("hello");
        EXPECT_EQ(a.value["power"], c.expected);
    }
}

// ---- saveSettings ----

TEST_F(CommandsTest, SaveSettingsNeedsAnObject) {
    // A missing key, an array and a string are all rejected with the same message.
    for (const Json& args :
         {Json::object(), Json{{"settings", Json::array()}}, Json{{"settings", "theme=dark"}}}) {
        auto a = send("saveSettings", args);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "No settings");
    }
}

TEST_F(CommandsTest, SensitiveChangesToSealedSettingsNeedApproval) {
    int changed = 0;
    // Counting onSettingsChanged calls tells an accepted save from a rejected one.
    bridge->onSettingsChanged = [&] { ++changed; };
    Json base = {
        {"theme", "light"},
        {"adminMemory", "ask"},
        {"auditFolder", "~/Documents/Larkspin Audits"},
        {"auto", Json::array({{{"id", "dns"}, {"when", "daily"}, {"how", "run"}, {"charger", true}}})}};
    // Nothing sealed yet: the first save needs no approval.
    ASSERT_TRUE(send("saveSettings", {{"settings", base}}).ok);
    EXPECT_EQ(changed, 1);
    // Reads the saved file back, then checks that it now counts as sealed and valid.
    Store::settings();
    ASSERT_EQ(Store::settingsState(), "ok");

    // Copies base with one key replaced, so each case differs from the sealed settings in a single
    // place.
    auto with = [&](const char* key, Json value) {
        Json s = base;
        s[key] = std::move(value);
        return s;
    };
    struct Case {
        const char* what;
        Json settings;
        bool needsApproval;
    };
    Json laterTask = base;
    laterTask["auto"][0]["when"] = "weekly";
    // The schema stores a task's charger rule only for a real true; text that reads "true" would have
    // switched the rule off while looking unchanged.
    Json textCharger = base;
    textCharger["auto"][0]["charger"] = "true";
    // Theme, unknown keys and an identical save go through freely. The audit folder, adminMemory
    // and any change to the auto task list need approval, including emptying it.
    const Case cases[] = {
        {"theme only", with("theme", "dark"), false},
        {"a free key", with("greetings", true), false},
        {"same values again", base, false},
        {"audit folder", with("auditFolder", "~/Audits"), true},
        {"approval memory", with("adminMemory", "quit"), true},
        {"a task's schedule", laterTask, true},
        {"a task's charger rule as text", textCharger, true},
        {"no tasks", with("auto", Json::array()), true},
    };
    for (const auto& c : cases) {
        int before = changed;
        auto a = send("saveSettings", {{"settings", c.settings}});
        EXPECT_EQ(!a.ok, c.needsApproval) << c.what << ": " << a.value;
        if (c.needsApproval) {
            EXPECT_EQ(a.value, "needs-approval") << c.what;
            EXPECT_EQ(changed, before) << c.what;
            // A rejected save must leave the stored settings exactly as the sanitized base.
            EXPECT_EQ(Store::settings(), Store::sanitize(base)) << c.what << " was saved anyway";
        } else {
            EXPECT_EQ(a.value, Json::object()) << c.what;
            EXPECT_EQ(changed, before + 1) << c.what;
            // Restores base after an accepted change, so the next case is compared against the
            // same sealed settings; this restore touches only non-sensitive keys.
            ASSERT_TRUE(send("saveSettings", {{"settings", base}}).ok);
        }
    }
}

TEST_F(CommandsTest, ASettingsTokenLetsASensitiveSaveThrough) {
    // The first save seals the file, so the adminMemory change below is a sensitive change.
    ASSERT_TRUE(send("saveSettings", {{"settings", {{"adminMemory", "ask"}}}}).ok);
    Json next = {{"adminMemory", "5min"}};
    // A token of kind "changes" does not cover saveSettings; only a "settings" token does.
    EXPECT_EQ(send("saveSettings", {{"settings", next}, {"token", approvedToken("changes")}}).value,
              "needs-approval");
    std::string token = approvedToken("settings");
    ASSERT_FALSE(token.empty());
    auto a = send("saveSettings", {{"settings", next}, {"token", token}});
    EXPECT_TRUE(a.ok) << a.value;
    EXPECT_EQ(Store::string("adminMemory", "ask"), "5min");
}

TEST_F(CommandsTest, AnUnsealedSettingsFileAcceptsAnySave) {
    // A tampered file reads as empty; the next save replaces it without asking, as on first start.
    ASSERT_TRUE(send("saveSettings", {{"settings", {{"adminMemory", "ask"}}}}).ok);
    std::string file = Store::path("settings.json");
    // Overwrites the sealed file with content that fails the seal check, so it reads as empty and
    // tampered.
    ASSERT_TRUE(Store::writeData(file, R"({"json":"{\"adminMemory\":\"quit\"}","mac":"00"})"));
    EXPECT_EQ(Store::settings(), Json::object());
    EXPECT_EQ(Store::settingsState(), "tampered");
    EXPECT_TRUE(send("saveSettings", {{"settings", {{"adminMemory", "5min"}}}}).ok);
}

// ---- audit files ----

TEST_F(CommandsTest, AuditWriteListOpenAndRead) {
    // The kind contains slashes and dots, which are stripped from the file name; with csv false
    // the extension is .txt.
    auto written = send("audit", {{"kind", "Clean/../report."}, {"text", "freed 12 MB\n"}, {"csv", false}});
    ASSERT_TRUE(written.ok) << written.value;
    std::string path = written.value["path"];
    std::string name = written.value["name"];
    // With no auditFolder setting, audits go to the default folder under the home's Documents.
    EXPECT_EQ(path, home + "/Documents/Larkspin Audits/" + name);
    EXPECT_TRUE(Store::matchesAuditPattern(name)) << name;
    // The first 17 characters are the timestamp prefix, as in "2024-01-01 10.00 " (10 date
    // characters, a space, 5 time characters, a space).
    EXPECT_EQ(name.substr(17), "Cleanreport.txt");
    ASSERT_EQ(written.value["audits"].size(), 1u);
    EXPECT_EQ(written.value["audits"][0], (Json{{"name", name}, {"path", path}}));

    EXPECT_EQ(send("readAudit", {{"name", name}}).value, "freed 12 MB\n");
    EXPECT_TRUE(send("openAudit", {{"name", name}}).ok);
    // openAudit only queues the open; it appears in the workspace requests once the loop runs.
    loop->runPending();
    EXPECT_EQ(workspace->requests(), std::vector<std::string>{"file:" + path});

    auto hello = send("hello");
    EXPECT_EQ(hello.value["audits"], written.value["audits"]);
}

TEST_F(CommandsTest, AuditNamesOutsideThePatternAreUnknown) {
    // Writes one real audit so that the folder exists and holds a valid file alongside the names
    // tried below.
    ASSERT_TRUE(send("audit", {{"kind", "scan"}, {"text", "x"}}).ok);
    std::filesystem::create_directories(home + "/Documents/Larkspin Audits");
    // Covers an empty name, a name outside the pattern, traversal, a wrong extension and a
    // well-formed name with no file; both commands must refuse each one.
    for (const char* name : {"", "notes.txt", "../settings.json", "2024-01-01 10.00 scan.txt/../../x",
                             "2024-01-01 10.00 scan.exe", "2024-01-01 10.00 missing.txt"}) {
        for (const char* cmd : {"readAudit", "openAudit"}) {
            auto a = send(cmd, {{"name", name}});
            EXPECT_FALSE(a.ok) << cmd << " " << name;
            EXPECT_EQ(a.value, "Unknown audit") << cmd << " " << name;
        }
    }
    loop->runPending();
    // No open request was queued for any refused name.
    EXPECT_TRUE(workspace->requests().empty());
}

TEST_F(CommandsTest, AuditFailsWhenTheFolderIsNotUsable) {
    // Points the audit folder at a path the test expects to be unusable, so the write fails with a
    // message naming the Settings section.
    ASSERT_TRUE(send("saveSettings", {{"settings", {{"auditFolder", "/tmp/larkspin-audits"}}}}).ok);
    auto a = send("audit", {{"kind", "scan"}, {"text", "x"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Couldn't write the audit file. Check the folder in Settings \u203A Audit & history.");
}

// ---- confirm, finish, cancel ----

TEST_F(CommandsTest, ConfirmChecksKindAndReason) {
    // Unknown and missing kinds are refused before any prompt is shown.
    EXPECT_EQ(send("confirm", {{"kind", "everything"}}).value, "Unknown approval");
    EXPECT_EQ(send("confirm").value, "Unknown approval");
    EXPECT_EQ(auth->prompts(), 0);

    // A reason of up to 160 characters is shown as given; 161 characters, a newline, an empty
    // string or a non-string fall back to the default wording.
    std::string exactly160(160, 'r'), over160(161, 'r');
    const std::pair<Json, std::string> reasons[] = {
        {"move 3 items to the Trash", "move 3 items to the Trash"},
        {exactly160, exactly160},
        {over160, "make the changes you selected"},
        {"line one\nline two", "make the changes you selected"},
        {"", "make the changes you selected"},
        {42, "make the changes you selected"},
    };
    for (const auto& [reason, shown] : reasons) {
        auto a = send("confirm", {{"kind", "changes"}, {"reason", reason}});
        ASSERT_TRUE(a.ok);
        // Every answered confirm carries exactly these three fields.
        EXPECT_EQ(keysOf(a.value), (std::set<std::string>{"ok", "how", "token"}));
        EXPECT_EQ(a.value["how"], "approved");
        EXPECT_EQ(auth->lastReason(), shown) << reason;
    }
}

TEST_F(CommandsTest, ConfirmOutcomesAreOrdinaryReplies) {
    // Cancelled and unavailable prompts still come back as ok replies; the outcome is carried
    // inside the value, with an empty token.
    auth->setOutcome(platform::OwnerAuth::Outcome::Cancelled);
    auto cancelled = send("confirm", {{"kind", "changes"}});
    EXPECT_TRUE(cancelled.ok);
    EXPECT_EQ(cancelled.value, (Json{{"ok", false}, {"how", "cancelled"}, {"token", ""}}));
    auth->setOutcome(platform::OwnerAuth::Outcome::Unavailable);
    EXPECT_EQ(send("confirm", {{"kind", "changes"}}).value,
              (Json{{"ok", false}, {"how", "unavailable"}, {"token", ""}}));
}

TEST_F(CommandsTest, FinishDropsTheTokenAndCancelAnswersAtOnce) {
    // approvedToken comes from the fixture; finish must invalidate it, while cancel simply replies
    // true.
    std::string token = approvedToken("changes");
    ASSERT_TRUE(confirm.valid(token, "trash"));
    EXPECT_EQ(send("finish").value, true);
    EXPECT_FALSE(confirm.valid(token, "trash"));
    EXPECT_EQ(send("cancel").value, true);
}

// ---- appearance, openMail ----

TEST_F(CommandsTest, AppearanceTakesOnlyItsThreeModes) {
    std::vector<std::string> asked;
    // Records which modes reach the bridge callback; only the three accepted modes should arrive.
    bridge->onAppearance = [&](const std::string& mode) { asked.push_back(mode); };
    for (const char* mode : {"light", "dark", "auto"})
        EXPECT_EQ(send("appearance", {{"mode", mode}}).value, true);
    // Matching is case-sensitive, and empty, unknown or non-string modes are refused.
    for (const Json& mode : {Json("Dark"), Json(""), Json("system"), Json(true)})
        EXPECT_EQ(send("appearance", {{"mode", mode}}).value, "Unknown appearance") << mode;
    EXPECT_EQ(asked, (std::vector<std::string>{"light", "dark", "auto"}));
}

TEST_F(CommandsTest, OpenMailOpensOnlyTheTwoFixedAddresses) {
    EXPECT_EQ(send("openMail", {{"to", "support"}}).value, true);
    EXPECT_EQ(send("openMail", {{"to", "bugs"}}).value, true);
    // Only the exact keys "support" and "bugs" map to an address; anything else, including a full
    // address or different case, is refused.
    for (const char* to : {"sales", "support@evil.example", "", "Support"})
        EXPECT_EQ(send("openMail", {{"to", to}}).value, "Unknown address") << to;
    loop->runPending();
    // Each accepted request opens a mailto URL built from the commands constants, in the order
    // sent.
    EXPECT_EQ(workspace->requests(),
              (std::vector<std::string>{"url:mailto:" + std::string(commands::supportAddress),
                                        "url:mailto:" + std::string(commands::bugsAddress)}));
}
