/*
 * Tests the guard's path rules, its quoting helpers and its process runner against a private
 * temporary folder. The fixture makes a home inside that folder and installs a platform whose
 * places, and optionally a fake volume service, point into it. The guard reads whatever platform
 * is installed at the moment of the call, so each test installs one before checking paths, and
 * TearDown installs an empty platform before deleting the folder. Most path checks are written as
 * tables of Case rows that expectCases runs through checkRemovable.
 */
#include "scan/guard.hpp"

#include "base/text.hpp"
#include "platform/fake/fake_volumes.hpp"
#include "platform/services.hpp"
#include "scan/drives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace larkspin;
namespace fs = std::filesystem;

namespace {

using Volume = platform::Volumes::Volume;

// Sets only the mount point and the read-only flag; every other field keeps its default. The tests
// therefore control whether a drive is writable through readOnly alone.
Volume volume(std::string mountPoint, bool readOnly) {
    Volume v;
    v.mountPoint = std::move(mountPoint);
    v.readOnly = readOnly;
    return v;
}

// A private folder under the system's temporary folder that stands in for everything the guard looks at
// on disk; the home folder of every platform installed here lies inside it.
class GuardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/larkspin-guard-XXXXXX";
        // mkdtemp fills in the XXXXXX in place and returns null on failure, so the assertion stops
        // the test before any path is built on a folder that does not exist.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        // realpath resolves any link in the temporary folder's own path (on a Mac /tmp is itself a
        // link). Without it, every test path would go through a link, and the guard refuses such
        // paths with the linked reason.
        ASSERT_NE(realpath(pattern, real), nullptr);
        root = real;
        home = root + "/Users/ann";
        fs::create_directories(home);
        // A fresh fake volume list for each test. It reaches the guard only through install, and
        // tests fill it with set().
        volumes = std::make_shared<platform::fake::FakeVolumes>();
    }
    void TearDown() override {
        // Installing an empty platform drops this test's places and services so the next test
        // starts clean. It runs before the folder is removed.
        platform::install({});
        fs::remove_all(root);
    }

    // A Mac's places for the temporary home, with a per-user temporary area shaped like a Mac's.
    void installMac() {
        // placesFor supplies the profile's defaults for this home. The temporary fields are then
        // moved under root so that no case depends on the machine's real temporary folders.
        auto places = platform::placesFor(platform::Profile::Mac, home);
        places.tempArea = root + "/private/var/folders/xy/abc123";
        places.tempDir = places.tempArea + "/T";
        places.cacheDir = places.tempArea + "/C";
        // Only T is created; C is named but left absent.
        fs::create_directories(places.tempDir);
        // Drives are listed only when their mount point exists as a folder, so the test's drives are
        // mounted inside its private folder.
        places.volumeRoots = {root + "/Volumes"};
        // The real /Volumes/Work is never a drive here: the only volume root is the copy inside
        // root.
        for (const char* drive : {"Work", "Archive"}) fs::create_directories(root + "/Volumes/" + drive);
        install(places);
    }

    // Linux places for the temporary home, with every XDG folder at its default so the machine's own
    // environment does not leak in.
    void installLinux() {
        auto places = platform::placesFor(platform::Profile::Linux, home);
        places.dataDir = home + "/.local/share/larkspin";
        places.trashDir = home + "/.local/share/Trash/files";
        places.trashInfoDir = home + "/.local/share/Trash/info";
        places.cacheDir = home + "/.cache";
        places.launchAgentsDir = home + "/.config/systemd/user";
        // This folder lies outside root and is not created. The Linux cases use it to show that a
        // file directly in it is a protected location, while other folders under /run are outside.
        places.tempDir = "/run/user/1000";
        places.tempArea = "/run/user/1000";
        // Two volume roots, each holding drive folders, so drives are recognised under either of
        // them.
        places.volumeRoots = {root + "/media/ann", root + "/run/media/ann"};
        for (const char* drive : {"/media/ann/USB", "/run/media/ann/Stick", "/media/ann/CD"})
            fs::create_directories(root + drive);
        install(places);
    }

    // With withVolumes false, services.volumes stays unset.
    // DrivesCountOnlyWhenTheVolumeServiceListsThem uses this to show that folders under a volume
    // root are not drives without the service.
    void install(platform::Places places, bool withVolumes = true) {
        platform::Platform p;
        p.places = std::move(places);
        if (withVolumes) p.services.volumes = volumes;
        platform::install(std::move(p));
    }

    std::string root, home;
    std::shared_ptr<platform::fake::FakeVolumes> volumes;
};

// One table row: the input path, the exact reason expected, and, for accepted rows whose path is
// rewritten, the rewritten form.
struct Case {
    std::string path;
    std::string reason;         // empty: accepted
    std::string cleaned{};      // the accepted path when it differs from the input
};

// Each result must carry a path exactly when it has no reason. The path is streamed into every
// message so a failing row can be identified. The ASSERT returns from expectCases, so an accepted
// row with no path ends the remaining rows too.
void expectCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto r = Guard::checkRemovable(c.path);
        EXPECT_EQ(r.reason, c.reason) << c.path;
        if (c.reason.empty()) {
            ASSERT_TRUE(r.path.has_value()) << c.path;
            EXPECT_EQ(*r.path, c.cleaned.empty() ? c.path : c.cleaned) << c.path;
        } else {
            EXPECT_FALSE(r.path.has_value()) << c.path;
        }
    }
}

// The reasons are compared as exact strings, so any change to Guard's wording has to be made here
// as well.
const std::string invalid = "Not a valid path";
const std::string folder = "Protected folder";
const std::string location = "Protected location";
const std::string outside = "Outside the folders Larkspin cleans";
const std::string linked = "The path goes through a link, so it was skipped for safety";

} // namespace

TEST_F(GuardTest, CheckRemovableOnAMac) {
    installMac();
    const std::string vols = root + "/Volumes";
    // Work is writable and Archive is read-only, which is why files on Archive come out as
    // outside.
    volumes->set({volume(vols + "/Work", false), volume(vols + "/Archive", true)});
    const std::string& h = home;
    // Read back from the installed places rather than recomputed, so it matches what the guard
    // sees.
    const std::string area = platform::places().tempArea;
    // A path of exactly 4095 characters is still a path; one more is not.
    std::string longest = h + "/Library/Caches/" + std::string(4095 - h.size() - 16, 'x');
    ASSERT_EQ(longest.size(), 4095u);

    // In these rows, a listed place itself is a protected folder while its children are accepted,
    // and the matching ignores case. Dot components, dot-dot components and control characters
    // make a path invalid instead of being cleaned. Repeated and trailing slashes are cleaned, as
    // shown in the third column. Files on a drive are accepted only on a listed, writable drive
    // and outside its system folders.
    expectCases({
        {h + "/Library/Caches", folder},
        {h + "/Library/Caches/com.example.app", ""},
        {h + "/LIBRARY/CACHES", folder},
        {h + "/LIBRARY/Caches/Com.Example.App", ""},
        {h, folder},
        {h + "/Pictures/Photos Library.photoslibrary", folder},
        {"/Applications", folder},
        {"/Library/Caches", folder},
        {"/Volumes", folder},
        {"/", folder},
        {"/Applications/Old.app", ""},
        {"/Users/Shared/installer.pkg", ""},
        {"/private/var/log/install.log", ""},
        {"/private/var/db/receipts/com.example.bom", location},
        {"/var/db/receipts/com.example.bom", location},
        {"/etc/hosts", location},
        {"/private/etc/hosts", location},
        {"/usr/local/bin/tool", location},
        {"/var/root/.profile", location},
        {h + "/Library/Keychains/login.keychain-db", location},
        {h + "/Library/Mobile Documents/com~apple~CloudDocs/a.txt", location},
        {h + "/Library/Application Support/LARKSPIN/settings.json", location},
        {area, outside},
        {area + "/T/stale.tmp", ""},
        {"/tmp/stale.tmp", outside},
        {"/opt/homebrew/cache", outside},
        {"relative/path", invalid},
        {"", invalid},
        {h + "/./Downloads/a.dmg", invalid},
        {h + "/Downloads/../Documents", invalid},
        {h + "/Downloads/a\tb.dmg", invalid},
        {h + "/Downloads/a\nb.dmg", invalid},
        {h + "/Downloads/a\x7f.dmg", invalid},
        {longest, ""},
        {longest + "x", invalid},
        {"//" + h.substr(1) + "//Library///Caches//com.example.app//", "",
         h + "/Library/Caches/com.example.app"},
        {vols + "/Work/old.zip", ""},
        {root + "/VOLUMES/work/Old.zip", ""},
        {vols + "/Work", outside},
        {vols + "/Archive/old.zip", outside},
        {vols + "/Elsewhere/old.zip", outside},
        {vols + "/Work/.Spotlight-V100/Store-V2", outside},
        {root + "/Volumes/WORK/.TRASHES/501/old.zip", outside},
        {vols + "/Work/Backups.backupdb/Mac/latest", outside},
        {"/Volumes/Work/old.zip", outside},
    });
}

// Creates a normal drive folder, a hidden one and a nested one under the volume root, but the
// service lists only Work at first.
TEST_F(GuardTest, DrivesCountOnlyWhenTheVolumeServiceListsThem) {
    auto places = platform::placesFor(platform::Profile::Mac, home);
    const std::string vols = root + "/Volumes";
    places.volumeRoots = {vols};
    for (const char* drive : {"/Work", "/.hidden", "/a/b"}) fs::create_directories(vols + drive);
    volumes->set({volume(vols + "/Work", false)});
    // Installed without the volume service, so even the listed Work folder counts as outside and
    // is not a writable drive.
    install(places, /*withVolumes=*/false);
    EXPECT_EQ(Guard::checkRemovable(vols + "/Work/old.zip").reason, outside);
    EXPECT_FALSE(Drives::writableDrive(vols + "/Work/old.zip"));

    install(places);
    // Now the service lists a hidden entry, a nested entry, a trailing-slash duplicate of Work and
    // a clean Work entry.
    volumes->set({volume(vols + "/.hidden", false), volume(vols + "/a/b", false), volume(vols + "/Work/", false),
                  volume(vols + "/Work", false)});
    EXPECT_EQ(Guard::checkRemovable(vols + "/.hidden/old.zip").reason, outside);
    EXPECT_EQ(Guard::checkRemovable(vols + "/a/b/old.zip").reason, outside);
    // The path differs from the listing in case, yet the lookup still finds the drive.
    auto drive = Drives::writableDrive(root + "/Volumes/work/old.zip");
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->path, vols + "/Work"); // the uncleaned ".../Work/" entry was passed over
}

// The Linux table. /Volumes/Work is listed but lies under no volume root, CD is read-only, and
// .Trash-1000 and lost+found are a drive's own folders, so all four give outside.
TEST_F(GuardTest, CheckRemovableOnLinux) {
    installLinux();
    const std::string media = root + "/media/ann";
    volumes->set({volume(media + "/USB", false), volume(root + "/run/media/ann/Stick", false),
                  volume(media + "/CD", true), volume("/Volumes/Work", false)});
    const std::string& h = home;
    expectCases({
        {h + "/.cache", folder},
        {h + "/.cache/thumbnails/large/a.png", ""},
        {h + "/.local/share", folder},
        {h + "/Downloads/old.iso", ""},
        {h + "/.ssh/id_ed25519", location},
        {h + "/.gnupg/pubring.kbx", location},
        {h + "/.local/share/Trash/files/old.txt", location},
        {h + "/.local/share/larkspin/settings.json", location},
        {h + "/Library/Caches", folder},
        {"/etc/fstab", location},
        {"/boot/vmlinuz", location},
        {"/proc/1/mem", location},
        {"/sys/kernel", location},
        {"/usr/share/doc", location},
        {"/var/lib/dpkg/status", location},
        {"/run/user/1000/bus", location},
        {"/run/dbus/system_bus_socket", outside},
        {"/media", folder},
        {media, folder},
        {media + "/USB/old.iso", ""},
        {root + "/run/media/ann/Stick/old.iso", ""},
        {media + "/USB/.Trash-1000/files/old.iso", outside},
        {media + "/USB/lost+found/#123", outside},
        {media + "/CD/old.iso", outside},
        {"/Volumes/Work/old.zip", outside},
        {"/tmp/stale.tmp", outside},
    });
}

TEST_F(GuardTest, LinkInAParentIsRefused) {
    installMac();
    fs::create_directories(home + "/Library/Caches/com.example.app");
    // Shortcut is a link to Caches, so the first row reaches a real file through a link in a
    // parent.
    fs::create_directory_symlink(home + "/Library/Caches", home + "/Library/Shortcut");
    std::ofstream(home + "/Library/Caches/com.example.app/data") << "x";

    expectCases({
        {home + "/Library/Shortcut/com.example.app/data", linked},
        {home + "/Library/Caches/com.example.app/data", ""},
        // The item itself may be a link: it is the link that moves, not what it points to.
        {home + "/Library/Shortcut", ""},
    });
    // hasLinkInParents looks only at the components before the last one, so a link as the final
    // component does not count.
    EXPECT_TRUE(Guard::hasLinkInParents(home + "/Library/Shortcut/com.example.app"));
    EXPECT_FALSE(Guard::hasLinkInParents(home + "/Library/Shortcut"));

    // An accepted path carries the folder the move is held to: the one found without following a link.
    auto accepted = Guard::checkRemovable(home + "/Library/Caches/com.example.app/data");
    ASSERT_TRUE(accepted.folder);
    EXPECT_EQ(accepted.folder, platform::folderId(home + "/Library/Caches/com.example.app"));
    struct stat st {};
    ASSERT_EQ(stat((home + "/Library/Caches/com.example.app").c_str(), &st), 0);
    EXPECT_EQ(accepted.folder->inode, st.st_ino);
    EXPECT_EQ(accepted.folder->device, st.st_dev);
}

// Reinstalling with a second home has to rebuild the lists. The first home's caches then fall
// outside, while the new home's caches follow the usual folder and child rules.
TEST_F(GuardTest, ListsFollowTheInstalledPlatform) {
    installMac();
    std::string first = home;
    EXPECT_EQ(Guard::checkRemovable(first + "/Library/Caches/a").reason, "");

    home = root + "/Users/bob";
    fs::create_directories(home);
    installMac();
    EXPECT_EQ(Guard::checkRemovable(home + "/Library/Caches").reason, folder);
    EXPECT_EQ(Guard::checkRemovable(home + "/Library/Caches/a").reason, "");
    EXPECT_EQ(Guard::checkRemovable(first + "/Library/Caches/a").reason, outside);
}

TEST_F(GuardTest, ListsAreBuiltOnceForAllThreads) {
    installMac();
    std::vector<std::shared_ptr<const Guard::Lists>> seen(8);
    std::vector<std::thread> threads;
    threads.reserve(seen.size());
    // Eight threads ask for the lists at once. Equal pointers in every slot show that one shared
    // object was built, and its home matches the installed places.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = Guard::lists(); });
    for (auto& t : threads) t.join();
    for (const auto& l : seen) EXPECT_EQ(l.get(), seen.front().get());
    EXPECT_EQ(seen.front()->home, home);
}

TEST_F(GuardTest, RootSecureNeedsCleanPathsInRootOwnedFolders) {
    installMac();
    // Folders any user can write (/tmp) are never safe for a root process, whoever owns the item.
    EXPECT_FALSE(Guard::rootSecure(home + "/Library/Caches/a"));
    // Repeated slashes, relative paths and a trailing dot-dot are refused before any folder
    // ownership is looked at.
    EXPECT_FALSE(Guard::rootSecure("/usr//share"));
    EXPECT_FALSE(Guard::rootSecure("usr/share"));
    EXPECT_FALSE(Guard::rootSecure("/usr/share/.."));
    struct stat st {};
    // The positive case runs only where /usr is a real folder owned by root that neither group nor
    // others can write (mode mask 022). In that case an item that does not exist there is still
    // accepted.
    if (lstat("/usr", &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0) {
        EXPECT_TRUE(Guard::rootSecure("/usr/larkspin-does-not-exist"));
    }
}

TEST_F(GuardTest, AdminMoveRefusesUncleanAndNestedPaths) {
    installMac();
    // Each names an allowed parent in its text only.
    for (const char* path : {"/Library/Caches/..", "/Library/Caches/./x", "/Library/Caches//x",
                             "/Applications/Tool.app/Contents/Helper.app", "/Applications/Folder/Inner",
                             "/Applications/Missing.app"})
        EXPECT_FALSE(Guard::adminMoveAllowed(path)) << path;
}

// shQuote wraps text in single quotes and writes an embedded quote as close, escaped quote,
// reopen. asQuote escapes each backslash and double quote with a backslash inside double quotes,
// so a\"b becomes "a\\\"b". The id is 17 characters; everything after its first character depends
// only on the path and changes when the path does.
TEST(GuardQuoting, ShellAndScriptLiterals) {
    EXPECT_EQ(Guard::shQuote("it's"), "'it'\\''s'");
    EXPECT_EQ(Guard::asQuote("a\\\"b"), "\"a\\\\\\\"b\"");
    EXPECT_EQ(Guard::id("d", "/Volumes/Work").size(), 17u);
    EXPECT_EQ(Guard::id("d", "/Volumes/Work").substr(1), Guard::id("f", "/Volumes/Work").substr(1));
    EXPECT_NE(Guard::id("d", "/Volumes/Work"), Guard::id("d", "/Volumes/Home"));
}

// ----- The process runner

class GuardRunTest : public GuardTest {
  protected:
    // Runner tests need an installed platform, because the child's HOME comes from the installed
    // home.
    void SetUp() override {
        GuardTest::SetUp();
        installMac();
    }
};

TEST_F(GuardRunTest, BothStreamsShareOneOutputAndTheStatusIsKept) {
    // Standard output and standard error land in one string in the order they were written, and
    // the exit status is passed through unchanged.
    auto r = Guard::run("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "out\nerr\n");
}

TEST_F(GuardRunTest, StandardInputIsEmpty) {
    // cat ends at once with no output only if its standard input is empty. The five-second limit
    // keeps a wrong input from hanging the test.
    auto r = Guard::run("/bin/cat", {}, std::chrono::seconds(5));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
}

TEST_F(GuardRunTest, EnvironmentIsExactlyPathLangAndHome) {
    auto r = Guard::run("/usr/bin/env", {});
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Sorted because the order env prints in is not fixed. Exactly three lines shows that nothing
    // is inherited from the test's own environment.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"HOME=" + home, "LANG=en_US.UTF-8",
                                               "PATH=/usr/bin:/bin:/usr/sbin:/sbin"}));
}

TEST_F(GuardRunTest, InvalidUtf8IsRepaired) {
    // printf turns the octal escapes into bytes. \303\251 is a valid two-byte UTF-8 sequence and
    // is kept; the lone \377 byte is never valid UTF-8 and becomes U+FFFD (EF BF BD).
    auto r = Guard::run("/usr/bin/printf", {"caf\\303\\251 \\377 end"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "caf\xC3\xA9 \xEF\xBF\xBD end");
}

// True once pid has ended (gone, or a zombie waiting for whoever adopted it).
bool ended(const std::string& pid) {
    // Polls /proc up to 100 times, 10 ms apart, so it waits about a second before giving up. A
    // missing stat file means the process is gone.
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string all;
        if (!std::getline(stat, all)) return true;
        // The state letter sits two characters after the last ')'. rfind is used because the
        // command name in parentheses may itself contain ')'.
        auto close = all.rfind(')');
        if (close != std::string::npos && close + 2 < all.size() &&
            (all[close + 2] == 'Z' || all[close + 2] == 'X'))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST_F(GuardRunTest, TimeLimitKillsTheToolAndWhatItStarted) {
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    auto r = Guard::run("/bin/sleep", {"30"}, std::chrono::seconds(1));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    // Shells report a process killed by signal n as 128 + n, and the runner reports the killed
    // tool the same way.
    EXPECT_EQ(r.status, 128 + SIGKILL);

    // A tool that starts a helper of its own: both end at the limit, and what was written before it
    // is kept.
    start = Clock::now();
    // The shell prints the background sleep's pid ($!) and then sleeps itself, so the output is
    // just that pid and a newline.
    r = Guard::run("/bin/sh", {"-c", "sleep 30 & echo $!; sleep 30"}, std::chrono::seconds(1));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.status, 128 + SIGKILL);
    ASSERT_FALSE(r.output.empty());
    ASSERT_EQ(r.output.back(), '\n');
    // Drops the trailing newline to leave the bare pid for ended().
    std::string helper = r.output.substr(0, r.output.size() - 1);
    EXPECT_TRUE(ended(helper)) << "helper " << helper << " outlived the limit";

    // Nothing is left unreaped.
    errno = 0;
    // With WNOHANG, -1 and ECHILD mean this process has no children left, so the runner reaped
    // everything it started.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(GuardRunTest, FailedLaunchGivesMinusOneAndTheReason) {
    std::string plain = root + "/not-executable";
    std::ofstream(plain) << "#!/bin/sh\necho hi\n";
    // Mode 0644 removes the execute bits, so launching the script fails with EACCES, while the
    // missing tool fails with ENOENT. The output is the strerror text for that error.
    chmod(plain.c_str(), 0644);
    struct Launch {
        std::string executable;
        int error;
    } launches[] = {{root + "/no-such-tool", ENOENT}, {plain, EACCES}};
    for (const auto& l : launches) {
        auto r = Guard::run(l.executable, {"x"});
        EXPECT_EQ(r.status, -1) << l.executable;
        EXPECT_EQ(r.output, std::strerror(l.error)) << l.executable;
    }
}
