// The security checks of the linux profile: each reader from real tool outputs recorded on Debian 12
// (tests/fixtures/protect/PROVENANCE.md) and from system trees laid out as sysfs and /proc lay them out,
// in both states; the one-click fixes; the update list; and the checks run on this machine, compared with
// what its own tools say.
#include "base/clock.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "protect/checks_test_support.hpp"
#include "scan/guard.hpp"

#include <fcntl.h>

namespace larkspin {
namespace {

using testing::protectFixture;

class LinuxChecksTest : public testing::ChecksTest {
  protected:
    // Every source starts in its failing state: an empty ruleset, no active units, Secure Boot
    // disabled, default apt settings and no ufw, firewalld or unattended-upgrade. Tests then
    // change one source at a time.
    void SetUp() override {
        ChecksTest::SetUp();
        platform::Platform p = platform::current();
        p.places = platform::placesFor(platform::Profile::Linux, home);
        platform::install(p);
        // sysRoot points the readers at this tree instead of /, so the sys, proc, dev and etc
        // folders below it are what they read.
        root = home + "/sysroot";
        std::filesystem::create_directories(root + "/proc/self");
        s.sysRoot = root;
        // This path is looked up below sysRoot, so until a test copies a database there the ClamAV
        // row is left out.
        s.clamavDb = "/var/lib/clamav";
        s.nft = tool("nft", protectFixture("nft-ruleset-empty.json"));
        s.systemctl = systemctl({});
        s.mokutil = tool("mokutil", protectFixture("mokutil-sb-state-disabled.txt"));
        s.aptConfig = tool("apt-config", protectFixture("apt-config-dump-default.txt"));
        s.apt = tool("apt", protectFixture("apt-list-upgradable-bookworm.txt"));
        // Paths under home/none are never created, so those tools count as not installed.
        s.unattendedUpgrade = home + "/none/unattended-upgrade";
        s.ufw = home + "/none/ufw";
        s.firewalld = home + "/none/firewalld";
        // mountinfo lines read: mount id, parent id, major:minor, root, mount point, options, "-",
        // type and source. Only /proc is listed here, so no mount covers home until a test writes
        // one.
        writeFile(root + "/proc/self/mountinfo", "22 28 0:21 / /proc rw,relatime - proc proc rw\n");
    }

    // systemctl answering "is-active --quiet UNIT": 0 for the active units, 3 (inactive) for the rest.
    std::string systemctl(const std::vector<std::string>& active) {
        std::vector<Answer> answers;
        answers.reserve(active.size() + 1);
        writeFile(home + "/empty", "");
        for (const auto& unit : active)
            answers.push_back({"'is-active --quiet " + unit + "'", home + "/empty", 0});
        answers.push_back({"*", home + "/empty", 3});
        return tool("systemctl", answers);
    }

    Json run() {
        // The sources are installed on every call, so a test can change s and the next run sees
        // the change.
        Protect::setSourcesForTesting(s);
        return Protect::checks();
    }
    bool ok(const std::string& id) {
        Json rows = run();
        const Json* r = row(rows, id);
        // A missing row fails the test and reads as not ok.
        EXPECT_NE(r, nullptr) << id;
        return r && (*r)["ok"].get<bool>();
    }

    std::string root;
    Protect::Sources s;
};

TEST_F(LinuxChecksTest, DiskEncryptionFollowsTheHomeDeviceDownToDmCrypt) {
    // LVM on LUKS: dm-1 (the volume) sits on dm-0 (the LUKS mapping) on vda3.
    writeFile(root + "/sys/class/block/dm-0/dm/uuid",
              "CRYPT-LUKS2-6c7e1f0b3a2d4b8e9f0a1b2c3d4e5f60-luks-6c7e\n");
    writeFile(root + "/sys/class/block/dm-1/dm/uuid", "LVM-Zm1yQ0Bbx7Yp2vQz8eXqkJfN3dW6rT5s\n");
    // slaves entries say what each device sits on: dm-1 lists dm-0, and dm-0 lists vda3, which
    // lists nothing and ends the walk.
    std::filesystem::create_directories(root + "/sys/class/block/dm-1/slaves/dm-0");
    std::filesystem::create_directories(root + "/sys/class/block/dm-0/slaves/vda3");
    std::filesystem::create_directories(root + "/sys/class/block/vda1");
    std::filesystem::create_directories(root + "/sys/class/block/vda3");
    std::filesystem::create_directories(root + "/dev/mapper");
    writeFile(root + "/dev/dm-0", "");
    writeFile(root + "/dev/dm-1", "");
    writeFile(root + "/dev/vda1", "");
    // The mapper names are relative links to the dm nodes, so a source such as /dev/mapper/vg-home
    // resolves to dm-1.
    std::filesystem::create_symlink("../dm-1", root + "/dev/mapper/vg-home");
    std::filesystem::create_symlink("../dm-0", root + "/dev/mapper/luks-6c7e");

    // The root mount is device 254:1 with source /dev/vda1; it covers home whenever no longer
    // mount point does.
    std::string rootLine = "29 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n";
    std::string homeMount = home;
    auto mountinfo = [&](const std::string& extra) {
        writeFile(root + "/proc/self/mountinfo", rootLine + extra);
    };

    mountinfo("");
    EXPECT_FALSE(ok("fv")) << "home on the plain root file system";
    // The source resolves to dm-1, whose chain reaches dm-0, whose dm/uuid begins with CRYPT-.
    mountinfo("61 29 254:1 / " + homeMount + " rw,relatime shared:30 - ext4 /dev/mapper/vg-home rw\n");
    EXPECT_TRUE(ok("fv")) << "home on LVM on LUKS";
    // btrfs shows an anonymous device number; the mount's source names the mapping.
    mountinfo("61 29 0:35 /@home " + homeMount + " rw,relatime shared:30 - btrfs /dev/mapper/luks-6c7e rw\n");
    EXPECT_TRUE(ok("fv"));
    // A tmpfs has no block device behind it, so there is no chain to follow.
    mountinfo("61 29 0:35 / " + homeMount + " rw,nosuid - tmpfs tmpfs rw\n");
    EXPECT_FALSE(ok("fv"));
    // The longest mount point wins, and mountinfo escapes a space in it as \040.
    std::string spaced = home + "/a b";
    std::filesystem::create_directories(spaced);
    // home moves to home/a b, so both the home mount and the "a b" mount contain it.
    platform::Platform p = platform::current();
    p.places = platform::placesFor(platform::Profile::Linux, spaced);
    platform::install(p);
    // Only the mount at home/a\040b, decoded to the space, leads to vg-home; the shorter home
    // mount is on plain vda1.
    mountinfo("61 29 254:1 / " + homeMount + " rw - ext4 /dev/vda1 rw\n62 61 0:35 / " + home +
              "/a\\040b rw - ext4 /dev/mapper/vg-home rw\n");
    EXPECT_TRUE(ok("fv"));
}

TEST_F(LinuxChecksTest, FirewallFromTheRulesetOrTheFirewallServices) {
    struct Case {
        std::string fixture;
        bool ok;
    };
    // Only rulesets that drop or reject incoming traffic pass; an empty one, an accept-all default
    // and a NAT-only one do not.
    for (const Case& c : std::vector<Case>{{"nft-ruleset-empty.json", false},
                                           {"nft-ruleset-debian-default-accept.json", false},
                                           {"nft-ruleset-nat-only.json", false},
                                           {"nft-ruleset-input-policy-drop.json", true},
                                           {"nft-ruleset-input-reject-rule.json", true}}) {
        // This answer matches only the exact argument list "-j list ruleset".
        s.nft = tool("nft", {{"'-j list ruleset'", protectFixture(c.fixture), 0}});
        EXPECT_EQ(ok("fw"), c.ok) << c.fixture;
    }
    // Not allowed to read the ruleset (not root): the services decide.
    writeFile(home + "/denied", "Operation not permitted\n");
    s.nft = tool("nft", home + "/denied", 1);
    EXPECT_FALSE(ok("fw"));
    // ufw counts only when its program exists, its ufw.conf below sysRoot says ENABLED=yes and
    // ufw.service is active. firewalld needs only its program and an active firewalld.service.
    s.ufw = tool("ufw", home + "/empty");
    std::string conf;
    {
        std::ifstream in(protectFixture("ufw.conf-debian-default"));
        conf.assign(std::istreambuf_iterator<char>(in), {});
    }
    writeFile(root + "/etc/ufw/ufw.conf", conf);
    s.systemctl = systemctl({"ufw.service"});
    EXPECT_FALSE(ok("fw")) << "ufw's service runs, but ufw is switched off (ENABLED=no)";
    // What "ufw enable" writes.
    std::string enabled = conf;
    // "ENABLED=no" is exactly 10 characters, so only that setting is swapped.
    enabled.replace(enabled.find("ENABLED=no"), 10, "ENABLED=yes");
    writeFile(root + "/etc/ufw/ufw.conf", enabled);
    EXPECT_TRUE(ok("fw"));
    s.systemctl = systemctl({});
    EXPECT_FALSE(ok("fw")) << "switched on but its service is not running";
    s.firewalld = tool("firewalld", home + "/empty");
    s.systemctl = systemctl({"firewalld.service"});
    EXPECT_TRUE(ok("fw"));
}

TEST_F(LinuxChecksTest, PackageSignaturesSecureBootAndAutomaticUpdates) {
    std::filesystem::create_directories(root + "/etc/apt/sources.list.d");
    writeFile(root + "/etc/apt/sources.list", "deb http://deb.debian.org/debian bookworm main\n");
    // A sources.list with an ordinary entry and the default apt-config passes.
    EXPECT_TRUE(ok("gk"));
    s.aptConfig = tool("apt-config", protectFixture("apt-config-dump-allow-unauthenticated.txt"));
    // An apt-config that allows unauthenticated packages fails on its own.
    EXPECT_FALSE(ok("gk"));
    s.aptConfig = tool("apt-config", protectFixture("apt-config-dump-default.txt"));
    writeFile(root + "/etc/apt/sources.list.d/local.list", "deb [trusted=yes] file:/srv/repo ./\n");
    // A [trusted=yes] entry in a .list file fails, and the same line commented out is ignored.
    EXPECT_FALSE(ok("gk"));
    writeFile(root + "/etc/apt/sources.list.d/local.list", "# deb [trusted=yes] file:/srv/repo ./\n");
    EXPECT_TRUE(ok("gk"));
    writeFile(
        root + "/etc/apt/sources.list.d/extra.sources",
        "Types: deb\nURIs: http://example.org/debian\nSuites: bookworm\nComponents: main\nTrusted: yes\n");
    // .sources files are read too, where "Trusted: yes" has the same effect.
    EXPECT_FALSE(ok("gk"));

    // mokutil passes only when Secure Boot is enabled with shim validation on. The no-EFI output
    // comes with exit status 1 and fails.
    for (auto [fixture, on] : std::vector<std::pair<std::string, bool>>{
             {"mokutil-sb-state-enabled.txt", true},
             {"mokutil-sb-state-disabled.txt", false},
             {"mokutil-sb-state-enabled-shim-validation-off.txt", false},
             {"mokutil-sb-state-no-efi.txt", false}}) {
        s.mokutil =
            tool("mokutil",
                 {{"--sb-state", protectFixture(fixture), fixture == "mokutil-sb-state-no-efi.txt" ? 1 : 0}});
        EXPECT_EQ(ok("sip"), on) << fixture;
    }
    // Without mokutil: the firmware's variable, four bytes of attributes and then the value.
    s.mokutil = home + "/none/mokutil";
    EXPECT_FALSE(ok("sip"));
    // The variable is read below sysRoot. With the same four attribute bytes, the fifth byte alone
    // decides: 1 passes and 0 does not.
    std::string var = root + "/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";
    writeFile(var, std::string("\x06\x00\x00\x00\x01", 5));
    EXPECT_TRUE(ok("sip"));
    writeFile(var, std::string("\x06\x00\x00\x00\x00", 5));
    EXPECT_FALSE(ok("sip"));

    // Automatic updates need unattended-upgrades installed and both periodic values on.
    EXPECT_FALSE(ok("au"));
    s.aptConfig = tool("apt-config", protectFixture("apt-config-dump-unattended-on.txt"));
    EXPECT_FALSE(ok("au")) << "the values alone do nothing without unattended-upgrades";
    // The program only has to exist; its output is empty.
    s.unattendedUpgrade = tool("unattended-upgrade", home + "/empty");
    EXPECT_TRUE(ok("au"));
    s.aptConfig = tool("apt-config", protectFixture("apt-config-dump-default.txt"));
    // With the periodic values back at their defaults the check fails again, and the row says a
    // one-click change is offered.
    Json rows = run();
    EXPECT_FALSE((*row(rows, "au"))["ok"]);
    EXPECT_EQ((*row(rows, "au"))["fix"], true);
}

TEST_F(LinuxChecksTest, ClamavDefinitionsAgeAndVersion) {
    EXPECT_EQ(row(run(), "xp"), nullptr) << "no ClamAV database: no row";
    // Without a database the xp row is left out, and seven rows remain.
    EXPECT_EQ(run().size(), 7U);
    std::string db = root + "/var/lib/clamav/daily.cvd";
    std::filesystem::create_directories(root + "/var/lib/clamav");
    std::filesystem::copy_file(protectFixture("clamav-daily-cvd-header-2020.bin"), db);
    // The wall clock is pinned so that file ages are exact; setWall({}) at the end restores the
    // real clock.
    clock::setWall([] { return clock::WallTime(std::chrono::seconds(1'750'000'000)); });
    auto age = [&](long long secondsOld) {
        // Both access and modification times are set secondsOld before the pinned time.
        timespec t[2] = {{1'750'000'000 - secondsOld, 0}, {1'750'000'000 - secondsOld, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), t, 0), 0);
    };
    // A day old (86,400 s) is fresh. The detail shows the version read from the header and the
    // file's date.
    age(86'400);
    Json fresh = *row(run(), "xp");
    EXPECT_TRUE(fresh["ok"]);
    EXPECT_EQ(fresh["detail"],
              "Up to date (version 25784, " +
                  text::dateText(clock::WallTime(std::chrono::seconds(1'750'000'000 - 86'400))) + ").");
    // At 5,184,000 s, that is 60 days, the definitions are reported as too old.
    age(5'184'000);
    Json old = *row(run(), "xp");
    EXPECT_FALSE(old["ok"]);
    EXPECT_EQ(old["detail"],
              "Definitions are more than two months old (version 25784). Check that freshclam runs.");
    clock::setWall({});
}

TEST_F(LinuxChecksTest, SharingFromServicesAndRunningPrograms) {
    // With no unit active and no matching process, both sharing checks pass.
    EXPECT_TRUE(ok("ssh"));
    EXPECT_TRUE(ok("vnc"));
    s.systemctl = systemctl({"ssh.service"});
    EXPECT_FALSE(ok("ssh"));
    s.systemctl = systemctl({"ssh.socket"});
    // The socket unit counts as well as the service.
    EXPECT_FALSE(ok("ssh"));
    s.systemctl = systemctl({"xrdp.service"});
    // An active xrdp.service fails the vnc row.
    EXPECT_FALSE(ok("vnc"));
    // No service manager to ask (a container): the running programs tell.
    s.systemctl = home + "/none/systemctl";
    // cmdline holds NUL-separated arguments. Here the first one is sshd's status text rather than
    // a path, and it is still recognised.
    writeFile(root + "/proc/412/cmdline",
              std::string("sshd: /usr/sbin/sshd -D [listener] 0 of 10-100 startups") + '\0');
    writeFile(root + "/proc/988/cmdline", std::string("/usr/bin/x11vnc") + '\0' + "-forever" + '\0');
    writeFile(root + "/proc/self/cmdline",
              std::string("/usr/bin/sshd") + '\0'); // not a process number: ignored
    Json rows = run();
    EXPECT_FALSE((*row(rows, "ssh"))["ok"]);
    EXPECT_EQ(*row(rows, "ssh"),
              (Json{{"id", "ssh"},
                    {"name", "Remote Login (SSH)"},
                    {"ok", false},
                    {"detail", "On. Others on your network can try to log in to this computer."},
                    {"unknown", false},
                    {"panel", "sharing"},
                    {"pane", "Settings › Sharing"}}));
    EXPECT_FALSE((*row(rows, "vnc"))["ok"]);
    // With both processes gone only proc/self remains, and it is skipped, so both checks pass
    // again.
    std::filesystem::remove_all(root + "/proc/412");
    std::filesystem::remove_all(root + "/proc/988");
    EXPECT_TRUE(ok("ssh"));
    EXPECT_TRUE(ok("vnc"));
}

TEST_F(LinuxChecksTest, UpdatesFromAptWithSecurityUpdatesHigh) {
    // Under the linux profile, macOSUpdates lists apt's upgradable packages, one row for each of
    // the fixture's 11.
    Protect::setSourcesForTesting(s);
    Json rows = Protect::macOSUpdates();
    ASSERT_EQ(rows.size(), 11U);
    // The id comes from paths::id with "u" and the package name, and the name joins the package
    // and its new version.
    EXPECT_EQ(rows[0], (Json{{"id", paths::id("u", "appstream")},
                             {"name", "appstream 0.16.1-2+b1"},
                             {"detail", "Optional update"},
                             {"sev", "med"},
                             {"how", "Software Updates"}}));
    EXPECT_EQ(rows[1], (Json{{"id", paths::id("u", "apt-transport-https")},
                             {"name", "apt-transport-https 2.6.2"},
                             {"detail", "Security update. Install it soon."},
                             {"sev", "high"},
                             {"how", "Software Updates"}}));
    std::size_t high = 0;
    // Four of the fixture's packages are security updates.
    for (const auto& r : rows)
        high += r["sev"] == "high";
    EXPECT_EQ(high, 4U);
    // Offered by both the release and its security suite: a security update.
    EXPECT_EQ(rows[10]["name"], "krb5-locales 1.20.1-2+deb12u5");
    EXPECT_EQ(rows[10]["sev"], "high");
    // When apt exits non-zero, here 100, no rows are listed even though its output is the same.
    s.apt = tool("apt", protectFixture("apt-list-upgradable-bookworm.txt"), 100);
    Protect::setSourcesForTesting(s);
    EXPECT_TRUE(Protect::macOSUpdates().empty());
}

TEST_F(LinuxChecksTest, OneClickFixesOnlyWhereTheMachineHasThem) {
    Protect::setSourcesForTesting(s);
    // With neither ufw nor firewalld, and no unattended-upgrade, no one-click command exists.
    EXPECT_FALSE(Protect::oneClick("fw"));
    EXPECT_FALSE(Protect::oneClick("au"));
    s.firewalld = tool("firewalld", home + "/empty");
    Protect::setSourcesForTesting(s);
    // firewalld's command goes through the configured systemctl.
    EXPECT_EQ(Protect::oneClick("fw"), s.systemctl + " enable --now firewalld.service");
    s.ufw = tool("ufw", home + "/empty");
    s.unattendedUpgrade = tool("unattended-upgrade", home + "/empty");
    // ufw is chosen over firewalld when both exist. sysRoot is set to / before the au command is
    // compared, and that command then writes under /etc/apt.
    s.sysRoot = "/";
    Protect::setSourcesForTesting(s);
    EXPECT_EQ(Protect::oneClick("fw"), s.ufw + " --force enable");
    // printf writes both periodic values, one per line, into a shell-quoted file path.
    EXPECT_EQ(Protect::oneClick("au"), "printf '%s\\n' 'APT::Periodic::Update-Package-Lists \"1\";' "
                                       "'APT::Periodic::Unattended-Upgrade \"1\";' > "
                                       "'/etc/apt/apt.conf.d/99larkspin-auto-upgrades'");
    // The other checks never offer a one-click command.
    for (const char* id : {"fv", "gk", "sip", "xp", "ssh", "vnc"})
        EXPECT_FALSE(Protect::oneClick(id)) << id;

    // The fix goes through the administrator step with the same prompt as on a Mac.
    struct Step final : platform::AdminRunner {
        // Records what it was given and fails with a ufw error text, so the wrapping of the
        // message can be checked.
        Outcome run(const std::string& c, const std::string& p) override {
            command = c;
            prompt = p;
            return {Outcome::Kind::Failed, "ERROR: problem running ufw-init"};
        }
        std::string command, prompt;
    };
    auto step = std::make_shared<Step>();
    platform::Platform p = platform::current();
    p.services.admin = step;
    platform::install(p);
    auto result = Protect::fixSetting("fw");
    EXPECT_FALSE(result.ok);
    // A Failed outcome is reported with a fixed prefix followed by the runner's own output.
    EXPECT_EQ(result.message, "The system didn't allow the change: ERROR: problem running ufw-init");
    EXPECT_EQ(step->prompt, "Larkspin wants to turn on the firewall.");
    EXPECT_EQ(step->command, s.ufw + " --force enable");
}

// The readers on this machine, with its real tools and files, against what those tools say directly.
TEST_F(LinuxChecksTest, ThisMachineAgreesWithItsOwnTools) {
    // nullopt returns to the real sources, so the readers use this machine's tools and files, with
    // places under /root.
    Protect::setSourcesForTesting(std::nullopt);
    platform::Platform p = platform::current();
    p.places = platform::placesFor(platform::Profile::Linux, "/root");
    platform::install(p);
    Json rows = Protect::checks();
    auto id = [&](const char* name) { return row(rows, name); };
    ASSERT_NE(id("fv"), nullptr);
    // X_OK: the tool must be runnable, not merely present.
    auto have = [](const char* path) { return ::access(path, X_OK) == 0; };

    // Disk encryption: without any crypt device in lsblk's list nothing can be encrypted.
    if (have("/usr/bin/lsblk")) {
        auto l = Guard::run("/usr/bin/lsblk", {"-n", "-o", "TYPE"}, std::chrono::seconds(20));
        // Only the provable direction is checked: with no crypt device fv must be false, but a
        // crypt device alone does not prove home is on it.
        if (l.status == 0 && l.output.find("crypt") == std::string::npos) {
            EXPECT_FALSE((*id("fv"))["ok"]);
        }
    }
    // Firewall: nft's own list; no chain hooked on input means nothing filters incoming traffic.
    if (have("/usr/sbin/nft")) {
        auto n = Guard::run("/usr/sbin/nft", {"list", "ruleset"}, std::chrono::seconds(20));
        // No input hook means nothing filters incoming traffic, so fw must fail. An input hook
        // with a drop policy means it must pass; other rulesets are not judged.
        if (n.status == 0 && n.output.find("hook input") == std::string::npos) {
            EXPECT_FALSE((*id("fw"))["ok"]);
        }
        if (n.status == 0 && n.output.find("hook input") != std::string::npos &&
            n.output.find("policy drop") != std::string::npos) {
            EXPECT_TRUE((*id("fw"))["ok"]);
        }
    }
    // Secure Boot: mokutil's line, or no firmware variables at all.
    if (have("/usr/bin/mokutil")) {
        auto m = Guard::run("/usr/bin/mokutil", {"--sb-state"}, std::chrono::seconds(20));
        // The check must agree with mokutil in both directions.
        EXPECT_EQ((*id("sip"))["ok"], m.output.find("SecureBoot enabled") != std::string::npos &&
                                          m.output.find("validation is disabled") == std::string::npos);
    } else if (!std::filesystem::exists("/sys/firmware/efi")) {
        EXPECT_FALSE((*id("sip"))["ok"]);
    }
    // Automatic updates: apt-config's values and the package's program.
    auto dump = Guard::run("/usr/bin/apt-config", {"dump"}, std::chrono::seconds(20));
    bool periodic = dump.output.find("APT::Periodic::Unattended-Upgrade \"1\"") != std::string::npos;
    // Only the failing direction is checked: lacking either the periodic value or the program
    // forces au to false.
    if (!periodic || !have("/usr/bin/unattended-upgrade")) {
        EXPECT_FALSE((*id("au"))["ok"]);
    }
    // ClamAV: a row exactly when its daily database is there.
    EXPECT_EQ(id("xp") != nullptr, std::filesystem::exists("/var/lib/clamav/daily.cvd") ||
                                       std::filesystem::exists("/var/lib/clamav/daily.cld"));
    // Remote login: systemctl where it can answer, else whether an sshd runs.
    auto sys = Guard::run("/usr/bin/systemctl", {"is-active", "ssh.service", "sshd.service", "ssh.socket"},
                          std::chrono::seconds(10));
    bool sshdRuns = Guard::run("/usr/bin/pgrep", {"-x", "sshd"}, std::chrono::seconds(10)).status == 0;
    // systemctl prints one state per line. "active" at the start of the output or of any later
    // line means some unit is active.
    bool unitsActive = sys.output.find("\nactive") != std::string::npos || sys.output.rfind("active", 0) == 0;
    EXPECT_EQ((*id("ssh"))["ok"], !(unitsActive || sshdRuns)) << sys.output;
    // The rows are printed so a run on another machine shows what was read.
    std::printf("this machine: %s\n", rows.dump().c_str());
}

} // namespace
} // namespace larkspin
