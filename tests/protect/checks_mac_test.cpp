// The security checks of the mac profile, each read from recorded macOS outputs through the real
// process runner, in both states; the exact rows; the update list; turning a setting on.
#include "base/clock.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "protect/checks_test_support.hpp"

#include <fcntl.h>
#include <plist/plist.h>

namespace larkspin {
namespace {

using testing::worldFixture;

class MacChecksTest : public testing::ChecksTest {
  protected:
    // Each single-file tool() answers any arguments with one recorded output and status 0. The
    // XProtect info is copied into the scratch home because age() and writeFile() later change
    // that file, which must not touch the shared fixture.
    void SetUp() override {
        ChecksTest::SetUp();
        s.fdesetup = tool("fdesetup", worldFixture("fdesetup/status-on.txt"));
        s.socketfilterfw =
            tool("socketfilterfw", worldFixture("socketfilterfw/getglobalstate-enabled-FIRST-LINE.txt"));
        s.spctl = tool("spctl", worldFixture("spctl/status-assessments-enabled.txt"));
        s.csrutil = tool("csrutil", worldFixture("csrutil/status-enabled.txt"));
        // Both sharing services not found, which the checks read as off and so ok.
        s.launchctl = launchctl(false, false);
        s.updatePrefs = worldFixture("softwareupdate-plist/com.apple.SoftwareUpdate.plaso-10.9.plist");
        s.xprotectInfo = home + "/XProtect-Info.plist";
        std::filesystem::copy_file(worldFixture("xprotect/XProtect.bundle-Info-RECONSTRUCTED.plist"),
                                   s.xprotectInfo);
        // Three days old, well inside the sixty-day limit that MalwareDefinitionsAgeAndVersion
        // probes.
        age(s.xprotectInfo, std::chrono::hours(24 * 3));
    }

    // launchctl answering for the two sharing services: loaded (status 0) or not found (113).
    std::string launchctl(bool sshOn, bool vncOn) {
        // The sh case patterns are quoted, so each must match the whole joined argument string,
        // such as print system/com.openssh.sshd; any other call falls through to exit 64. Status
        // 113 is what the not-found recordings go with.
        return tool("launchctl",
                    {{"'print system/com.openssh.sshd'",
                      worldFixture(sshOn ? "launchctl/print-system-openssh-sshd-on-TRUNCATED.txt"
                                         : "launchctl/print-system-openssh-sshd-not-found.txt"),
                      sshOn ? 0 : 113},
                     {"'print system/com.apple.screensharing'",
                      worldFixture(vncOn ? "launchctl/print-system-screensharing-on-TRUNCATED.txt"
                                         : "launchctl/print-system-screensharing-not-found.txt"),
                      vncOn ? 0 : 113}});
    }

    // Sets both access and modification time to `by` before clock::now(), so a wall clock faked
    // with setWall and the file's age agree. For example, wall 1,750,000,000 s and 72 hours
    // (259,200 s) give 1,749,740,800. A failing ASSERT here returns only from age, not from the
    // test.
    void age(const std::string& path, std::chrono::seconds by) {
        auto when = std::chrono::system_clock::to_time_t(clock::now()) - by.count();
        timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // Installs the current sources before each checks() call, so edits to s made after SetUp take
    // effect only on the next run.
    Json run() {
        Protect::setSourcesForTesting(s);
        return Protect::checks();
    }

    // Copied and restored wholesale in the loops below; ChecksTest::TearDown clears the installed
    // copy with nullopt.
    Protect::Sources s;
};

TEST_F(MacChecksTest, EachCheckReadsItsToolInBothStates) {
    // id names the row, fixture the recorded output, status the exit code, and ok the expected
    // verdict.
    struct Case {
        std::string id, fixture;
        int status;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"fv", "fdesetup/status-on.txt", 0, true},
        {"fv", "fdesetup/status-off.txt", 0, false},
        {"fv", "fdesetup/status-deferred-line-only.txt", 0, false},
        {"fw", "socketfilterfw/getglobalstate-enabled-FIRST-LINE.txt", 0, true},
        // "Firewall is blocking all … (State = 2)": only the lower-cased text says "state = 2".
        {"fw", "socketfilterfw/getglobalstate-block-all-state2.txt", 0, true},
        {"fw", "socketfilterfw/getglobalstate-disabled.txt", 0, false},
        {"gk", "spctl/status-assessments-enabled.txt", 0, true},
        {"gk", "spctl/status-assessments-disabled.txt", 0, false},
        {"sip", "csrutil/status-enabled.txt", 0, true},
        {"sip", "csrutil/status-disabled.txt", 0, false},
        {"sip", "csrutil/status-disabled-apple-internal.txt", 0, false},
        // Custom configurations list protections that are "enabled", yet the status is not on.
        {"sip", "csrutil/status-custom-bigsur-vm.txt", 0, false},
        {"sip", "csrutil/status-custom-hackintosh-2023.txt", 0, false},
        {"sip", "csrutil/status-custom-all-disabled-catalina.txt", 0, false},
        {"sip", "csrutil/status-enabled-custom-elcapitan-beta.txt", 0, false},
    };
    // Only the Sources paths are saved and restored. tool() rewrites the same home/tools/<name>
    // script, so the script's content stays as the last case left it.
    for (const auto& c : cases) {
        Protect::Sources saved = s;
        // Any id other than fv, fw or gk maps to csrutil, which the case table relies on for sip.
        std::string name = c.id == "fv"   ? "fdesetup"
                           : c.id == "fw" ? "socketfilterfw"
                           : c.id == "gk" ? "spctl"
                                          : "csrutil";
        std::string path = tool(name, worldFixture(c.fixture), c.status);
        (c.id == "fv"   ? s.fdesetup
         : c.id == "fw" ? s.socketfilterfw
         : c.id == "gk" ? s.spctl
                        : s.csrutil) = path;
        Json rows = run();
        const Json* r = row(rows, c.id);
        // ASSERT stops the test here so the dereference below never sees a null row.
        ASSERT_NE(r, nullptr) << c.fixture;
        EXPECT_EQ((*r)["ok"], c.ok) << c.fixture;
        s = saved;
    }
    // The sharing services read launchctl's exit status: loaded is on (unsafe), not found is off.
    for (bool on : {false, true}) {
        // First pass: ssh not found and vnc loaded. Second pass: the reverse. Each row is seen in
        // both states, and the rows must read independently of each other.
        s.launchctl = launchctl(on, !on);
        Json rows = run();
        EXPECT_EQ((*row(rows, "ssh"))["ok"], !on);
        EXPECT_EQ((*row(rows, "vnc"))["ok"], on);
    }
}

TEST_F(MacChecksTest, ToolsThatCannotRunReadAsUnsafeExceptSharing) {
    // A path to a file that does not exist, so no tool can start at all.
    for (auto* path : {&s.fdesetup, &s.socketfilterfw, &s.spctl, &s.csrutil, &s.launchctl})
        *path = home + "/no-such-tool";
    Json rows = run();
    for (const char* id : {"fv", "fw", "gk", "sip"})
        EXPECT_FALSE((*row(rows, id))["ok"]) << id;
    // Sharing reads as on only when launchctl exits 0. A tool that never runs therefore counts as
    // off, and so ok.
    EXPECT_TRUE((*row(rows, "ssh"))["ok"]);
    EXPECT_TRUE((*row(rows, "vnc"))["ok"]);
}

TEST_F(MacChecksTest, RowsCarryTheirTextsLinksAndFixes) {
    clock::setWall([] { return clock::WallTime(std::chrono::seconds(1'750'000'000)); });
    // Aged again, because SetUp aged the file against the real clock rather than this fixed one.
    age(s.xprotectInfo, std::chrono::hours(24 * 3));
    Json on = run();
    std::vector<std::string> ids;
    for (const auto& r : on)
        ids.push_back(r["id"]);
    // The row order is fixed, and the indexes on[0], on[3], on[5] and so on below depend on it.
    EXPECT_EQ(ids, (std::vector<std::string>{"fv", "fw", "gk", "sip", "au", "xp", "ssh", "vnc"}));
    EXPECT_EQ(on[0], (Json{{"id", "fv"},
                           {"name", "FileVault disk encryption"},
                           {"ok", true},
                           {"detail", "On. If your Mac is lost, your files stay private."},
                           {"unknown", false},
                           {"url", "x-apple.systempreferences:com.apple.preference.security?FileVault"},
                           {"pane", "Privacy & Security › FileVault"}}));
    // Unlike fv, the sip row has no url or pane keys even when ok.
    EXPECT_EQ(on[3], (Json{{"id", "sip"},
                           {"name", "System Integrity Protection"},
                           {"ok", true},
                           {"detail", "On. macOS system files are locked against changes."},
                           {"unknown", false}}));
    // The date shown is the file's modification time. That is 72 hours before the fixed now,
    // exactly as set by age above.
    EXPECT_EQ(on[5]["detail"],
              "Up to date (version 2158, " + text::dateText(clock::now() - std::chrono::hours(72)) + ").");
    EXPECT_FALSE(on[5].contains("url"));
    for (const auto& r : on)
        EXPECT_FALSE(r.contains("fix")) << r["id"];

    // Flips the four tool checks and both sharing services to the unsafe state. The update
    // preferences and the XProtect file stay as they were.
    s.fdesetup = tool("fdesetup", worldFixture("fdesetup/status-off.txt"));
    s.socketfilterfw = tool("socketfilterfw", worldFixture("socketfilterfw/getglobalstate-disabled.txt"));
    s.spctl = tool("spctl", worldFixture("spctl/status-assessments-disabled.txt"));
    s.csrutil = tool("csrutil", worldFixture("csrutil/status-disabled.txt"));
    s.launchctl = launchctl(true, true);
    Json off = run();
    EXPECT_EQ(
        off[1],
        (Json{{"id", "fw"},
              {"name", "Firewall"},
              {"ok", false},
              {"detail", "Off. It blocks unwanted incoming connections, which matters most on public Wi-Fi."},
              {"unknown", false},
              {"fix", true},
              {"url", "x-apple.systempreferences:com.apple.Network-Settings.extension?Firewall"},
              {"pane", "Network › Firewall"}}));
    EXPECT_EQ(off[3]["detail"],
              "Off. System files can be changed. It can only be turned back on from Recovery.");
    // An unsafe ssh row still has no fix key, so it offers a link only.
    EXPECT_EQ(off[6], (Json{{"id", "ssh"},
                            {"name", "Remote Login (SSH)"},
                            {"ok", false},
                            {"detail", "On. Others on your network can try to log in to this Mac."},
                            {"unknown", false},
                            {"url", "x-apple.systempreferences:com.apple.Sharing-Settings.extension"},
                            {"pane", "General › Sharing"}}));
    EXPECT_EQ(off[7]["detail"], "On. Others can ask to see and control your screen.");
    // Only fw offers a fix here. au is still ok, and the other rows never carry a fix.
    for (const auto& r : off)
        EXPECT_EQ(r.contains("fix"), r["id"] == "fw")
            << r["id"]; // au stays on: the real plist lacks its keys
    clock::setWall({});
}

// The real preferences file of OS X 10.9 holds none of the three keys; a copy gets one written.
TEST_F(MacChecksTest, AutomaticUpdatesReadFromThePreferences) {
    // The unmodified preferences hold none of the three keys, and absent keys read as on.
    EXPECT_TRUE((*row(run(), "au"))["ok"]);

    // Parses the 10.9 fixture, sets one key and writes a binary plist to home/prefs-<key>.plist.
    // Each key gets its own file, and the lambda returns that file's path.
    auto withKey = [&](const char* key, plist_t value) {
        plist_t root = nullptr;
        std::ifstream in(worldFixture("softwareupdate-plist/com.apple.SoftwareUpdate.plaso-10.9.plist"),
                         std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
        plist_dict_set_item(root, key, value);
        char* out = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(root, &out, &length);
        std::string path = home + "/prefs-" + key + ".plist";
        writeFile(path, std::string(out, length));
        free(out); // libplist 2.2 hands out malloc memory
        plist_free(root);
        return path;
    };
    // Each key set to false on its own is enough to turn au off and offer a fix. Only a Boolean
    // false counts; true and the string "NO" both read as on.
    for (const char* key : {"AutomaticCheckEnabled", "CriticalUpdateInstall", "ConfigDataInstall"}) {
        s.updatePrefs = withKey(key, plist_new_bool(0));
        const Json au = *row(run(), "au");
        EXPECT_FALSE(au["ok"]) << key;
        EXPECT_EQ(au["fix"], true) << key;
        EXPECT_EQ(au["detail"], "Off. Security fixes wait until you install them by hand.");
        s.updatePrefs = withKey(key, plist_new_bool(1));
        EXPECT_TRUE((*row(run(), "au"))["ok"]) << key;
        // Not a Boolean: counts as on.
        s.updatePrefs = withKey(key, plist_new_string("NO"));
        EXPECT_TRUE((*row(run(), "au"))["ok"]) << key;
    }
    // A preferences file that cannot be found also reads as on.
    s.updatePrefs = home + "/missing.plist";
    EXPECT_TRUE((*row(run(), "au"))["ok"]);
}

TEST_F(MacChecksTest, MalwareDefinitionsAgeAndVersion) {
    clock::setWall([] { return clock::WallTime(std::chrono::seconds(1'750'000'000)); });
    // 5,184,000 s is 60 days × 86,400 s. One second younger than that is still up to date.
    age(s.xprotectInfo, std::chrono::seconds(5'184'000 - 1));
    EXPECT_TRUE((*row(run(), "xp"))["ok"]);
    // Exactly sixty days is not up to date.
    age(s.xprotectInfo, std::chrono::seconds(5'184'000));
    const Json old = *row(run(), "xp");
    EXPECT_EQ(old, (Json{{"id", "xp"},
                         {"name", "Apple’s built-in malware protection"},
                         {"ok", false},
                         {"detail",
                          "Definitions are more than two months old (version 2158). Check Software Update."},
                         {"unknown", false},
                         {"url", "x-apple.systempreferences:com.apple.Software-Update-Settings.extension"},
                         {"pane", "General › Software Update"}}));
    // The remaining steps check only the version text and the row count, so the clock can go back
    // to real time here.
    clock::setWall({});

    // No version: "?"; not a dictionary or missing: no row at all, seven rows.
    writeFile(s.xprotectInfo,
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleShortVersionString</key>"
              "<integer>5</integer></dict></plist>");
    // CFBundleShortVersionString holds an integer rather than a string, so the version shows as
    // "?".
    EXPECT_NE((*row(run(), "xp"))["detail"].get<std::string>().find("(version ?"), std::string::npos);
    // A root that is an array rather than a dictionary drops the xp row, leaving seven rows.
    writeFile(s.xprotectInfo, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>");
    EXPECT_EQ(run().size(), 7U);
    std::filesystem::remove(s.xprotectInfo);
    Json seven = run();
    EXPECT_EQ(seven.size(), 7U);
    EXPECT_EQ(row(seven, "xp"), nullptr);
}

TEST_F(MacChecksTest, UpdatesFromSoftwareUpdate) {
    struct Case {
        std::string fixture;
        // Each pair is an update label, which paths::id turns into the row id with prefix "u", and
        // the name expected for that row.
        std::vector<std::pair<std::string, std::string>> labelAndName;
    };
    const std::vector<Case> cases = {
        {"softwareupdate/update-available-noscan.txt",
         {{"macOS Ventura 13.3.1-22E261", "macOS Ventura 13.3.1"}}},
        {"softwareupdate/update-available-scan.txt",
         {{"macOS Ventura 13.3.1-22E261", "macOS Ventura 13.3.1"}}},
        {"softwareupdate/catalina-safari-single.txt", {{"Safari14.0CatalinaAuto-14.0", "Safari"}}},
        {"softwareupdate/multiple-updates-available-noscan.txt",
         {{"Command Line Tools for Xcode-14.3", "Command Line Tools for Xcode"},
          {"macOS Ventura 13.4 Beta-22F5027f", "macOS Ventura 13.4 Beta"}}},
        {"softwareupdate/beta-update-available-noscan.txt",
         {{"macOS Ventura 13.3 Beta 3-22E5236f", "macOS Ventura 13.3 Beta 3"}}},
        {"softwareupdate/no-update-available-noscan.txt", {}},
        {"softwareupdate/no-update-available-scan.txt", {}},
        {"softwareupdate/error-scan.txt", {}},
        // The old format has no "Label:" lines, so nothing is offered from it.
        {"softwareupdate/legacy-mojave-safari-TABS-UNCERTAIN.txt", {}},
    };
    for (const auto& c : cases) {
        s.softwareupdate = tool("softwareupdate", {{"--list", worldFixture(c.fixture), 0}});
        // macOSUpdates is called directly rather than through run(), so the sources are installed
        // here by hand.
        Protect::setSourcesForTesting(s);
        Json rows = Protect::macOSUpdates();
        // ASSERT keeps the loop below from indexing past labelAndName when the counts differ.
        ASSERT_EQ(rows.size(), c.labelAndName.size()) << c.fixture;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i], (Json{{"id", paths::id("u", c.labelAndName[i].first)},
                                     {"name", c.labelAndName[i].second},
                                     {"detail", "Recommended by Apple. Usually includes security fixes."},
                                     {"sev", "high"},
                                     {"how", "Software Update"}}))
                << c.fixture;
        }
    }
    // Written for this test: an optional update, and a title with no label before it.
    writeFile(home + "/optional.txt",
              "* Label: Extra-1.0\n\tTitle: Extra, Version: 1.0, Size: 10K, Recommended: NO,\n"
              "\tTitle: Orphan, Version: 2.0, Recommended: YES,\n");
    // Recommended: NO turns Extra into a med-severity "Optional update". The Orphan title has no
    // Label line before it, which leaves a single row.
    s.softwareupdate = tool("softwareupdate", {{"--list", home + "/optional.txt", 0}});
    Protect::setSourcesForTesting(s);
    Json rows = Protect::macOSUpdates();
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0]["name"], "Extra");
    EXPECT_EQ(rows[0]["sev"], "med");
    EXPECT_EQ(rows[0]["detail"], "Optional update");
    // A failing updater gives nothing.
    s.softwareupdate =
        tool("softwareupdate", {{"--list", worldFixture("softwareupdate/update-available-scan.txt"), 1}});
    Protect::setSourcesForTesting(s);
    // The output is a valid listing, yet exit status 1 alone yields no rows.
    EXPECT_TRUE(Protect::macOSUpdates().empty());
}

// Records each administrator request and answers as told.
class ScriptedStep final : public platform::AdminRunner {
  public:
    // Stores (prompt, commandLine), the reverse of the parameter order; the expectations below
    // compare pairs in that order.
    Outcome run(const std::string& commandLine, const std::string& prompt) override {
        requests.emplace_back(prompt, commandLine);
        return answer;
    }
    // Tests overwrite this between calls to script cancel and failure outcomes.
    Outcome answer{Outcome::Kind::Ok, ""};
    std::vector<std::pair<std::string, std::string>> requests;
};

TEST_F(MacChecksTest, FixSettingAsksTheAdministratorStep) {
    // Replaces only the admin service of the current platform, so fixSetting's privileged command
    // reaches ScriptedStep.
    auto step = std::make_shared<ScriptedStep>();
    platform::Platform p = platform::current();
    p.services.admin = step;
    platform::install(p);
    using Kind = platform::AdminRunner::Outcome::Kind;

    auto fixed = Protect::fixSetting("fw");
    EXPECT_TRUE(fixed.ok);
    EXPECT_EQ(fixed.message, "Turned on the firewall.");
    auto au = Protect::fixSetting("au");
    EXPECT_EQ(au.message, "Turned on automatic security updates.");
    // One request per fix call. au joins its three defaults writes with && into one command, so it
    // needs only a single prompt.
    ASSERT_EQ(step->requests.size(), 2U);
    EXPECT_EQ(
        step->requests[0],
        std::make_pair(std::string("Larkspin wants to turn on the firewall."),
                       std::string("/usr/libexec/ApplicationFirewall/socketfilterfw --setglobalstate on")));
    EXPECT_EQ(step->requests[1].first, "Larkspin wants to turn on automatic security updates.");
    EXPECT_EQ(
        step->requests[1].second,
        "/usr/bin/defaults write /Library/Preferences/com.apple.SoftwareUpdate AutomaticCheckEnabled -bool "
        "true && "
        "/usr/bin/defaults write /Library/Preferences/com.apple.SoftwareUpdate CriticalUpdateInstall -bool "
        "true && "
        "/usr/bin/defaults write /Library/Preferences/com.apple.SoftwareUpdate ConfigDataInstall -bool true");

    // The message is fixed, whatever text the cancel outcome carries.
    step->answer = {Kind::Cancelled, "User canceled."};
    auto cancelled = Protect::fixSetting("fw");
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.message, "Cancelled. Nothing was changed.");

    // 250 characters of failure text: the message keeps the first 200 after its prefix, that is
    // 150 x and 50 y.
    step->answer = {Kind::Failed, std::string(150, 'x') + std::string(100, 'y')};
    auto failed = Protect::fixSetting("fw");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.message,
              "macOS didn't allow the change: " + std::string(150, 'x') + std::string(50, 'y'));

    // Cleared so the check at the end counts only the refused ids.
    step->requests.clear();
    // Settings without a one-click fix, an empty id, and "FW", which shows that id matching is
    // case-sensitive.
    for (const char* id : {"fv", "gk", "sip", "xp", "ssh", "vnc", "", "FW"}) {
        auto refused = Protect::fixSetting(id);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.message, "Larkspin can't change that setting. Use System Settings.");
    }
    EXPECT_TRUE(step->requests.empty()) << "no prompt for a setting without a one-click fix";
}

} // namespace
} // namespace larkspin
