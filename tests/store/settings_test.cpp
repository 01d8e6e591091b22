/*
 * Tests Store's settings handling in two layers. First, the static sanitize function filters a
 * settings dictionary against a per-key schema: numeric ranges, allowed choices, versions, lists,
 * scheduled tasks, speed servers and a rule for free keys. Second, the Settings fixture writes
 * real files in a temporary home to check the sealed save and read path. There settingsState
 * reports how the last read went: none, ok, legacy, tampered or nokey. The fixture's
 * restartProcess and the fake keychain's refusing mode let tests model a new process whose key
 * lookup fails.
 */
#include "store/integrity.hpp"
#include "store/store.hpp"
#include "store/temp_home.hpp"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace larkspin;

namespace {

// Reads the whole file as raw bytes; a missing file yields an empty string because the stream
// simply fails.
std::string readText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

// One sanitize case: a label for failure messages, the key, the raw value, and the value expected
// to survive it.
struct KeyCase {
    const char* what;
    std::string key;
    Json input;
    std::optional<Json> expected; // nothing: the key is dropped
};

// Formats n as volume-id-shaped text: eight uppercase hex digits, fixed middle groups, then n
// again as twelve zero-padded decimal digits. For example, uuid(1) gives
// 00000001-0000-4000-8000-000000000001, which is 36 characters and fits the 40-byte buffer with
// its terminator.
std::string uuid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-0000-4000-8000-%012d", n, n);
    return buf;
}

} // namespace

TEST(SettingsSchema, SingleKeysAreClampedKeptOrDropped) {
    // The cases show the schema. olderThan is clamped to 0..3650, unusedMonths has a floor of 1,
    // dupMin tops out at 100000 and lowDisk at 10000, and reals are cut down (2.9 becomes 2).
    // Numbers given as text or booleans are dropped, not converted. A free key must be 1 to 30
    // ASCII letters with a boolean, a number, or non-empty text of up to 40 characters and no
    // control characters. Keys with their own rule, such as excl, never fall back to the free
    // rule.
    const std::vector<KeyCase> cases = {
        {"integer above range takes the upper bound", "olderThan", 5000, Json(3650)},
        {"integer below range takes the lower bound", "olderThan", -3, Json(0)},
        {"integer in range is kept", "olderThan", 14, Json(14)},
        {"zero months become one", "unusedMonths", 0, Json(1)},
        {"fractions are cut off", "auditKeep", 2.9, Json(2)},
        {"huge unsigned number takes the upper bound", "dupMin", 18446744073709551615ULL, Json(100000)},
        {"huge real number takes the upper bound", "lowDisk", 1e300, Json(10000)},
        {"a number in text is not a number", "tmLimit", "7", std::nullopt},
        {"a boolean is not a number", "installersOlder", true, std::nullopt},
        {"allowed choice", "adminMemory", "5min", Json("5min")},
        {"unknown choice", "adminMemory", "always", std::nullopt},
        {"choice must be text", "updateCheck", 1, std::nullopt},
        {"only the trash as destination", "removeTo", "delete", std::nullopt},
        {"free key with plain text", "theme", "dark", Json("dark")},
        {"free key with a number", "zoom", 1.5, Json(1.5)},
        {"free key with a boolean", "compact", false, Json(false)},
        {"free key with 40 characters", "label", std::string(40, 'x'), Json(std::string(40, 'x'))},
        {"free key with 41 characters", "label", std::string(41, 'x'), std::nullopt},
        {"free key text counts characters, not bytes", "label", "\xC3\xA9t\xC3\xA9",
         Json("\xC3\xA9t\xC3\xA9")},
        {"free key with a control character", "label", "a\nb", std::nullopt},
        {"free key with empty text", "label", "", std::nullopt},
        {"free key with an array", "label", Json::array({1}), std::nullopt},
        {"free key with null", "label", nullptr, std::nullopt},
        {"free key with a digit", "theme2", "dark", std::nullopt},
        {"free key with a space", "my theme", "dark", std::nullopt},
        {"free key of 30 letters", std::string(30, 'k'), true, Json(true)},
        {"free key of 31 letters", std::string(31, 'k'), true, std::nullopt},
        {"non-ASCII letters are not letters", "th\xC3\xA9me", "dark", std::nullopt},
        {"switch kept as a boolean", "menuBar", false, Json(false)},
        {"special key never falls back to the free rule", "excl", "x", std::nullopt},
        {"special integer key given text", "auditKeep", "12", std::nullopt},
        {"version of two parts", "updateSkip", "1.2", Json("1.2")},
        {"version of four parts", "updateSkip", "10.15.7.1", Json("10.15.7.1")},
        {"version of one part", "updateSkip", "7", std::nullopt},
        {"version of five parts", "updateSkip", "1.2.3.4.5", std::nullopt},
        {"version with an empty part", "updateSkip", "1..2", std::nullopt},
        {"version with a letter", "updateSkip", "v1.2", std::nullopt},
        {"version with a trailing line feed", "updateSkip", "1.2\n", std::nullopt},
        {"audit folder of 500 characters", "auditFolder", "/" + std::string(499, 'a'),
         Json("/" + std::string(499, 'a'))},
        {"audit folder of 501 characters", "auditFolder", "/" + std::string(500, 'a'), std::nullopt},
        {"reminder list of 201 characters", "remList", std::string(201, 'r'), std::nullopt},
        {"server list must be an array", "speedServers", Json::object(), std::nullopt},
        {"drive list must be an array", "scanDrives", uuid(1), std::nullopt},
        {"task list must be an array", "auto", Json::object({{"id", "dns"}}), std::nullopt},
    };
    // Each case wraps its key in a one-key dictionary. A kept key must be the only key in the
    // output, and a dropped key must leave an empty object, so these cases also show that sanitize
    // adds no defaults for absent keys.
    for (const auto& c : cases) {
        Json out = Store::sanitize(Json{{c.key, c.input}});
        if (c.expected) {
            ASSERT_TRUE(out.contains(c.key)) << c.what;
            EXPECT_EQ(out[c.key], *c.expected) << c.what;
            EXPECT_EQ(out.size(), 1u) << c.what;
        } else {
            EXPECT_EQ(out, Json::object()) << c.what;
        }
    }
}

// Null, a number, a string, and an array holding a valid dictionary all sanitize to {}; the array
// case shows that no unwrapping is tried.
TEST(SettingsSchema, AnythingButADictionaryGivesAnEmptyDictionary) {
    for (const Json& input :
         {Json(nullptr), Json(3), Json("menuBar"), Json::array({Json{{"menuBar", true}}})})
        EXPECT_EQ(Store::sanitize(input), Json::object()) << input.dump();
}

// Builds 25 valid ids and inserts three invalid entries after the third: free text, a number, and
// an id whose last group has 13 digits. Invalid entries are skipped without counting toward the
// cap, so the output is exactly valid[0] to valid[19].
TEST(SettingsSchema, DrivesKeepTheFirstTwentyVolumeIds) {
    Json drives = Json::array();
    std::vector<std::string> valid;
    for (int i = 0; i < 25; ++i) {
        valid.push_back(uuid(i));
        drives.push_back(valid.back());
        if (i == 2) {
            drives.push_back("not-a-uuid");
            drives.push_back(7);
            drives.push_back(uuid(99) + "0"); // one digit too many
        }
    }
    Json out = Store::sanitize(Json{{"scanDrives", drives}});
    ASSERT_EQ(out["scanDrives"].size(), 20u);
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(out["scanDrives"][i], valid[i]);
}

// Each list starts with a text holding a control byte, a number and a 501-character text, and all
// three are dropped. Of the 600 valid paths that follow, folder0 lands at index 0 and folder499 at
// index 499, so the 500 cap counts kept entries rather than raw positions.
TEST(SettingsSchema, ListsKeepFiveHundredPlainTexts) {
    for (const char* key : {"excl", "ignoreApps", "boostNever"}) {
        Json list = Json::array({"bad\x01text", 12, std::string(501, 'p')});
        for (int i = 0; i < 600; ++i) list.push_back("/Users/me/folder" + std::to_string(i));
        Json out = Store::sanitize(Json{{key, list}});
        ASSERT_EQ(out[key].size(), 500u) << key;
        EXPECT_EQ(out[key][0], "/Users/me/folder0") << key;
        EXPECT_EQ(out[key][499], "/Users/me/folder499") << key;
    }
    // An empty list is kept as an empty list rather than dropped.
    EXPECT_EQ(Store::sanitize(Json{{"excl", Json::array()}}), (Json{{"excl", Json::array()}}));
}

// Mixes one valid task with defaults to fill, a full valid task with an unknown field, two temp
// entries with unusual values, a task with a non-boolean charger, a bare string, and a numeric id.
TEST(SettingsSchema, ScheduledTasks) {
    Json tasks = Json::array({
        Json{{"id", "bogus"}, {"when", "daily"}},
        Json{{"id", "dns"}},
        Json{{"id", "scan"}, {"when", "weekly"}, {"how", "remind"}, {"charger", true}, {"extra", 1}},
        Json{{"id", "temp"}, {"when", "hourly"}},
        Json{{"id", "temp"}, {"how", "later"}},
        Json{{"id", "logs"}, {"when", "lowspace"}, {"charger", 1}},
        "snap",
        Json{{"id", 3}},
    });
    // The bogus id, the bare string and the numeric id are dropped, and neither temp entry
    // appears. dns gets when off, how run, charger false and its fixed name. scan keeps its three
    // values but loses extra. logs keeps lowspace, but its charger of 1 becomes false because only
    // a boolean is taken. The name always comes from the id, never from the input, and the input
    // order is preserved.
    Json out = Store::sanitize(Json{{"auto", tasks}});
    Json expected = Json::array({
        Json{{"id", "dns"},
             {"name", "Flush the DNS cache"},
             {"when", "off"},
             {"how", "run"},
             {"charger", false}},
        Json{
            {"id", "scan"}, {"name", "Smart Scan"}, {"when", "weekly"}, {"how", "remind"}, {"charger", true}},
        Json{{"id", "logs"},
             {"name", "Clear old logs and crash reports"},
             {"when", "lowspace"},
             {"how", "run"},
             {"charger", false}},
    });
    EXPECT_EQ(out["auto"], expected);
}

// Forty unknown entries fill the examined prefix, so the valid dns task in position 41 is never
// reached and the result is empty.
TEST(SettingsSchema, OnlyTheFirstFortyTasksAreExamined) {
    Json tasks = Json::array();
    for (int i = 0; i < 40; ++i) tasks.push_back(Json{{"id", "unknown"}});
    tasks.push_back(Json{{"id", "dns"}});
    EXPECT_EQ(Store::sanitize(Json{{"auto", tasks}})["auto"], Json::array());
}

// Only the https entry with a text name survives, and its extra x field is stripped. The http URL,
// the numeric name and the bare string are dropped.
TEST(SettingsSchema, SpeedServersAreCheckedAndReducedToThreeTexts) {
    Json servers = Json::array({
        Json{{"id", "shome1"},
             {"name", "Home"},
             {"url", "https://speed.example.net/backend/empty.php"},
             {"x", 1}},
        Json{{"id", "sbad01"}, {"name", "Plain"}, {"url", "http://speed.example.net/"}},
        Json{{"id", "sbad02"}, {"name", 5}, {"url", "https://speed.example.net/"}},
        "https://speed.example.net/",
    });
    Json out = Store::sanitize(Json{{"speedServers", servers}});
    EXPECT_EQ(
        out["speedServers"],
        Json::array({Json{
            {"id", "shome1"}, {"name", "Home"}, {"url", "https://speed.example.net/backend/empty.php"}}}));

    // Twelve valid servers are expected to be cut to the first ten.
    Json many = Json::array();
    for (int i = 0; i < 12; ++i)
        many.push_back(
            Json{{"id", "sserver" + std::to_string(i)}, {"name", "S"}, {"url", "https://s.example.net/"}});
    EXPECT_EQ(Store::sanitize(Json{{"speedServers", many}})["speedServers"].size(), 10u);
}

// Uses the real settings file in the fixture's temporary home. writeRaw makes sure the data folder
// exists and then puts text on disk without sealing it, so tests can plant broken or hand-sealed
// files.
class Settings : public fixtures::TempHome {
  protected:
    std::string settingsFile() const { return Store::path("settings.json"); }
    void writeRaw(const std::string& text) {
        Store::ensure();
        ASSERT_TRUE(Store::writeData(settingsFile(), text));
    }
};

TEST_F(Settings, SavedSettingsReadBackSanitized) {
    ASSERT_TRUE(Store::saveSettings(
        Json{{"theme", "dark"}, {"olderThan", 5000}, {"adminMemory", "always"}, {"bad1", 1}}));
    EXPECT_EQ(Store::settingsState(), "none"); // nothing read since the save
    // What reads back is sanitized: olderThan is clamped to 3650, and the unknown adminMemory
    // choice and the key containing a digit are gone.
    EXPECT_EQ(Store::settings(), (Json{{"theme", "dark"}, {"olderThan", 3650}}));
    EXPECT_EQ(Store::settingsState(), "ok");
    EXPECT_EQ(Store::string("theme", "auto"), "dark");
    EXPECT_EQ(Store::integer("olderThan", 3), 3650);
    // adminMemory was dropped, so the getter returns its fallback; menuBar was never set, so its
    // fallback true is returned.
    EXPECT_EQ(Store::string("adminMemory", "ask"), "ask");
    EXPECT_TRUE(Store::boolean("menuBar", true));
}

TEST_F(Settings, AFileIsSanitizedAgainOnRead) {
    // A file sealed by someone holding the key still can't carry keys the program does not expect.
    auto sealed = Integrity::seal(Json{{"olderThan", 9000}, {"bad key", 1}, {"menuBar", false}});
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(Store::write("settings.json", *sealed));
    // The seal verifies, yet the clamp to 3650 and the removal of "bad key" still happen on the
    // read.
    EXPECT_EQ(Store::settings(), (Json{{"olderThan", 3650}, {"menuBar", false}}));
    EXPECT_EQ(Store::settingsState(), "ok");
}

// A missing file and a file whose text does not parse both report none, not legacy or tampered,
// and give an empty dictionary.
TEST_F(Settings, MissingOrUnreadableFileReadsAsNone) {
    EXPECT_EQ(Store::settingsState(), "none");
    EXPECT_EQ(Store::settings(), Json::object());
    EXPECT_EQ(Store::settingsState(), "none");
    writeRaw("{\"json\": ");
    EXPECT_EQ(Store::settings(), Json::object());
    EXPECT_EQ(Store::settingsState(), "none");
}

TEST_F(Settings, UnsealedFilesReadAsLegacy) {
    // Plain JSON without the envelope, an array, an envelope with no mac, and a bare number each
    // read as legacy with no settings, so getters use their defaults.
    for (const char* text :
         {R"({"menuBar": false})", R"([{"json": "{}", "mac": "00"}])", R"({"json": "{}"})", "7"}) {
        writeRaw(text);
        EXPECT_EQ(Store::settings(), Json::object()) << text;
        EXPECT_EQ(Store::settingsState(), "legacy") << text;
        EXPECT_TRUE(Store::boolean("menuBar", true)) << text;
    }
}

TEST_F(Settings, TamperedFileReadsAsEmpty) {
    ASSERT_TRUE(Store::saveSettings(Json{{"menuBar", false}}));
    ASSERT_FALSE(Store::boolean("menuBar", true));

    // The file on disk is an envelope holding the body as text under "json" and its seal under
    // "mac". The body is edited in place, turning false into "fals " of the same length, which
    // breaks the seal.
    Json envelope = *json::parse(readText(settingsFile()));
    std::string body = envelope["json"];
    auto at = body.find("false");
    ASSERT_NE(at, std::string::npos);
    body.replace(at, 5, "fals ");
    envelope["json"] = body;
    writeRaw(envelope.dump());
    // A mismatched mac gives empty settings and the state tampered, and menuBar returns to its
    // default.
    EXPECT_EQ(Store::settings(), Json::object());
    EXPECT_EQ(Store::settingsState(), "tampered");
    EXPECT_TRUE(Store::boolean("menuBar", true));

    // A valid seal over something that is not a dictionary is no settings file either.
    auto sealedArray = Integrity::seal(Json::array({1}));
    ASSERT_TRUE(sealedArray);
    writeRaw(sealedArray->dump());
    EXPECT_EQ(Store::settings(), Json::object());
    EXPECT_EQ(Store::settingsState(), "tampered");
}

TEST_F(Settings, SealedFileWithoutTheKeyReadsAsNoKey) {
    ASSERT_TRUE(Store::saveSettings(Json{{"menuBar", false}}));
    // After a restart the key must be fetched again, and the refusing keychain makes the file
    // impossible to check, so the state is nokey rather than tampered.
    restartProcess();
    keychain->setRefusing(true);
    EXPECT_EQ(Store::settings(), Json::object());
    EXPECT_EQ(Store::settingsState(), "nokey");
    EXPECT_TRUE(Store::boolean("menuBar", true));
}

// Saving also needs the key; when saving fails, the bytes already on disk stay unchanged.
TEST_F(Settings, SavingWithoutTheKeyFailsAndKeepsTheFile) {
    ASSERT_TRUE(Store::saveSettings(Json{{"theme", "dark"}}));
    std::string before = readText(settingsFile());
    restartProcess();
    keychain->setRefusing(true);
    EXPECT_FALSE(Store::saveSettings(Json{{"theme", "light"}}));
    EXPECT_EQ(readText(settingsFile()), before);
}

TEST_F(Settings, SizeLimitIsChecked) {
    // One list entry is sized so that the compact JSON lands exactly on the byte count wanted.
    auto ofSize = [](std::size_t target) {
        Json list = Json::array();
        // Fills excl with 500 entries of 500 characters, the most the list rule keeps, so most of
        // the target size comes from one valid list.
        for (int i = 0; i < 500; ++i) list.push_back("/" + std::string(499, 'a'));
        Json dict{{"excl", list}, {"ignoreApps", Json::array()}};
        auto size = [&] { return json::compact(dict)->size(); };
        // An entry of n characters adds n + 2 bytes, and one more for the comma after the first.
        while (target - size() >= 1000) dict["ignoreApps"].push_back(std::string(500, 'y'));
        // Two more entries cost two quotes each plus the comma between them, which is 5 bytes, or
        // 6 when the list already holds entries and one more comma is needed.
        std::size_t overhead = dict["ignoreApps"].empty() ? 5 : 6;
        std::size_t rest = target - size() - overhead;
        // Since rest is below 1000, each half stays under 500 characters and survives sanitize, so
        // the returned dictionary keeps the exact size.
        dict["ignoreApps"].push_back(std::string(rest / 2, 'y'));
        dict["ignoreApps"].push_back(std::string(rest - rest / 2, 'z'));
        return Store::sanitize(dict);
    };
    // Two dictionaries one byte apart around 256000; the asserts confirm that the construction hit
    // both sizes exactly.
    Json below = ofSize(255'999), at = ofSize(256'000);
    ASSERT_EQ(json::compact(below)->size(), 255'999u);
    ASSERT_EQ(json::compact(at)->size(), 256'000u);

    ASSERT_TRUE(Store::saveSettings(Json{{"theme", "dark"}}));
    std::string before = readText(settingsFile());
    // The 256000-byte dictionary is refused and the earlier file stays byte for byte, while 255999
    // bytes is accepted below, so the limit lies just under 256000.
    EXPECT_FALSE(Store::saveSettings(at));
    EXPECT_EQ(readText(settingsFile()), before);
    EXPECT_TRUE(Store::saveSettings(below));
    EXPECT_EQ(Store::strings("excl").size(), 500u);
}

TEST_F(Settings, AnOutsideEditIsPickedUp) {
    ASSERT_TRUE(Store::saveSettings(Json{{"theme", "dark"}}));
    EXPECT_EQ(Store::string("theme", "auto"), "dark");
    // Another process (the scheduled agent) saves a different, longer file.
    auto sealed = Integrity::seal(Json{{"theme", "light"}, {"olderThan", 10}});
    ASSERT_TRUE(sealed);
    // The new file is pretty-printed and longer than the saved one, and the getters return its
    // values with no other call in between.
    writeRaw(sealed->dump(2));
    EXPECT_EQ(Store::string("theme", "auto"), "light");
    EXPECT_EQ(Store::integer("olderThan", 3), 10);
}

TEST_F(Settings, SettingsFileIsPrivate) {
    ASSERT_TRUE(Store::saveSettings(Json{{"theme", "dark"}}));
    // Expects the settings file at 0600 and the data folder at 0700.
    struct stat st {};
    ASSERT_EQ(::stat(settingsFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(Store::dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Settings, TypedGettersFallBackOnTheWrongType) {
    ASSERT_TRUE(Store::saveSettings(
        Json{{"menuBar", 1}, {"zoom", 2.75}, {"theme", true}, {"excl", Json::array({"/a", "/b"})}}));
    EXPECT_TRUE(Store::boolean("menuBar", true)); // a number is not a boolean
    // The real 2.75 read as an integer gives 2, so integer accepts reals and drops the fraction.
    EXPECT_EQ(Store::integer("zoom", 0), 2);
    EXPECT_EQ(Store::integer("theme", 5), 5); // a boolean is not a number
    EXPECT_EQ(Store::string("theme", "auto"), "auto");
    EXPECT_EQ(Store::strings("excl"), (std::vector<std::string>{"/a", "/b"}));
    // Asking strings for a key that holds text rather than a list gives an empty vector.
    EXPECT_TRUE(Store::strings("theme").empty());
}

TEST_F(Settings, SpeedServersComeFromTheSettings) {
    // With no settings file the server list is empty; a saved valid list comes back unchanged.
    EXPECT_EQ(Store::speedServers(), Json::array());
    Json servers = Json::array({Json{{"id", "shome1"}, {"name", "Home"}, {"url", "https://s.example.net/"}}});
    ASSERT_TRUE(Store::saveSettings(Json{{"speedServers", servers}}));
    EXPECT_EQ(Store::speedServers(), servers);
}

// Files nested far deeper than anything this program writes: each reads as no data, without a crash, and
// a later save still works.
TEST_F(Settings, FilesNestedTooDeeplyAreIgnored) {
    // Builds depth opening brackets followed by as many closing ones, so nested(2) is "[[]]".
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // A settings file that is itself one deep value.
    writeRaw(nested(100000));
    // A whole file made of one deep array reads like unparsable text: empty settings and the state
    // none.
    EXPECT_EQ(Store::settings(), Json::object());
    EXPECT_EQ(Store::settingsState(), "none");

    // A true seal over deep text: the seal holds, but what it seals cannot be read, so it counts as an
    // outside edit.
    std::string deepBody = R"({"free":)" + nested(20000) + "}";
    // The mac is computed directly over the body, so the seal is genuine and only the deep body is
    // unreadable.
    auto mac = Integrity::mac(deepBody);
    ASSERT_TRUE(mac);
    writeRaw(Json{{"json", deepBody}, {"mac", *mac}}.dump());
    EXPECT_EQ(Store::settings(), Json::object());
    EXPECT_EQ(Store::settingsState(), "tampered");

    // A history, read on every hello.
    ASSERT_TRUE(Store::writeData(Store::path("speed.json"), "[{\"v\":" + nested(50000) + "}]"));
    // A history whose single entry holds a deep value reads as an empty array.
    EXPECT_EQ(Store::history("speed.json"), Json::array());

    // After all these reads, a normal save and read still work and the state becomes ok.
    ASSERT_TRUE(Store::saveSettings(Json{{"theme", "dark"}}));
    EXPECT_EQ(Store::string("theme", "auto"), "dark");
    EXPECT_EQ(Store::settingsState(), "ok");
}

TEST_F(Settings, AKeychainItemNestedTooDeeplyLeavesNoKey) {
    restartProcess();
    // Adds a keychain item of 30000 nested brackets before any key is resolved. Saving is expected
    // to fail and the getter to fall back, with no crash.
    ASSERT_EQ(keychain->add("Larkspin", "vault-v1", "", "", std::string(30000, '[') + std::string(30000, ']'), false),
              platform::KeychainStore::Status::Ok);
    EXPECT_FALSE(Store::saveSettings(Json{{"theme", "dark"}}));
    EXPECT_EQ(Store::string("theme", "auto"), "auto");
}
