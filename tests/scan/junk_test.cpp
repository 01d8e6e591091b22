// The junk catalogue against small Mac-shaped (and Linux-shaped) trees in a temporary folder. Sizes are
// allocated bytes, so every fixture is built from whole 4,096-byte blocks (fallocate) and checked
// against what the scanner itself measures before a test relies on it.
#include "store/registry.hpp"
#include "platform/fake/fake_keychain.hpp"
#include "platform/fake/fake_volumes.hpp"
#include "platform/fake/fake_workspace.hpp"
#include "platform/mac_bundles.hpp"
#include "platform/services.hpp"
#include "scan/drives.hpp"
#include "scan/guard.hpp"
#include "scan/junk.hpp"
#include "scan/scanner.hpp"
#include "store/integrity.hpp"
#include "store/store.hpp"
#include "store/vault.hpp"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace larkspin;
namespace fs = std::filesystem;

namespace {

// Fixtures are built from whole blocks because file() checks st_blocks * 512 against the requested
// size, so only multiples of 4,096 can pass.
constexpr std::int64_t kBlock = 4096;

// The largest and smallest whole-block sizes around a threshold.
constexpr std::int64_t below(std::int64_t threshold) {
    // The largest multiple of kBlock strictly below the threshold. For example, below(1'000'000)
    // is 999,999 / 4,096 = 244 blocks, or 999,424 bytes.
    return (threshold - 1) / kBlock * kBlock;
}
constexpr std::int64_t atLeast(std::int64_t threshold) {
    // The smallest multiple of kBlock at or above the threshold. For example, atLeast(1'000'000)
    // is (1,000,000 + 4,095) / 4,096 = 245 blocks, or 1,003,520 bytes.
    return (threshold + kBlock - 1) / kBlock * kBlock;
}

// A workspace with scripted running apps whose app names come from the bundles, as on a Mac.
class ScriptedWorkspace final : public platform::Workspace {
  public:
    // Tests assign this list directly; runningApps hands it back unchanged. Apart from appName,
    // every other method answers with success or nothing.
    std::vector<RunningApp> running;
    bool openURL(const std::string&) override { return true; }
    bool openFile(const std::string&) override { return true; }
    bool reveal(const std::string&) override { return true; }
    std::vector<RunningApp> runningApps() override { return running; }
    bool launchApp(const std::string&) override { return true; }
    bool askToQuit(int) override { return true; }
    std::optional<std::string> iconPNG(const std::string&, int) override { return std::nullopt; }
    std::optional<std::string> appName(const std::string& id) override {
        return platform::mac_bundles::appName(id);
    }
    std::optional<std::string> accentHex() override { return std::nullopt; }
    std::string computerName() override { return "Test"; }
};

// The pid and name are fixed; only the bundle id varies, since that id is what the running-app
// checks compare against.
platform::Workspace::RunningApp runningApp(std::string bundleId) {
    platform::Workspace::RunningApp app;
    app.pid = 4242;
    app.name = "Running";
    app.bundleId = std::move(bundleId);
    return app;
}

std::string fixture(const std::string& name) {
    // The fixture tree is found through LARKSPIN_SOURCE_DIR, so the tests do not depend on the
    // working directory.
    return std::string(LARKSPIN_SOURCE_DIR) + "/tests/fixtures/infoplist/" + name;
}

class JunkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/larkspin-junk-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        ASSERT_NE(realpath(pattern, real), nullptr);
        root = real;
        home = root + "/Users/ann";
        lib = home + "/Library";
        fs::create_directories(home);
        volumes = std::make_shared<platform::fake::FakeVolumes>();
        workspace = std::make_shared<ScriptedWorkspace>();
        // Backup disks and disk images are told apart by system tools that this machine lacks.
        Drives::resetForTesting(
            Drives::Tools{root + "/no-tmutil", root + "/no-hdiutil", std::chrono::seconds(1)});
    }

    void TearDown() override {
        // The reset steps undo every override SetUp and the install helpers make, and run before
        // the folder is deleted.
        Integrity::resetForTesting();
        Vault::resetForTesting();
        junk::setPlacesForTesting(std::nullopt);
        platform::install({});
        Drives::resetForTesting();
        fs::remove_all(root);
    }

    // A Mac's places inside the temporary folder: the home, the per-user temporary and cache folders,
    // the app folder, /Volumes, and the shared caches and system logs the catalogue reads.
    void installMac() {
        auto places = platform::placesFor(platform::Profile::Mac, home);
        places.tempArea = root + "/private/var/folders/xy/abc123";
        places.tempDir = places.tempArea + "/T";
        places.cacheDir = places.tempArea + "/C";
        places.appFolders = {root + "/Applications"};
        places.volumeRoots = {root + "/Volumes"};
        install(places);
        // The catalogue's own table comes from the platform's places. The shared caches and system
        // logs are then moved under root, because by default they would name real system folders.
        auto table = junk::placesFor(places);
        table.sharedCaches = root + "/Library/Caches";
        table.systemLogs = root + "/private/var/log";
        junk::setPlacesForTesting(table);
    }

    // Linux places for the temporary home with every XDG folder at its default.
    void installLinux() {
        auto places = platform::placesFor(platform::Profile::Linux, home);
        places.dataDir = home + "/.local/share/larkspin";
        places.trashDir = home + "/.local/share/Trash/files";
        places.trashInfoDir = home + "/.local/share/Trash/info";
        places.cacheDir = home + "/.cache";
        // The chained assignment puts the temporary folder and area at the same place.
        places.tempDir = places.tempArea = root + "/run/user/1000";
        places.volumeRoots = {root + "/media/ann"};
        install(places);
    }

    void install(platform::Places places) {
        platform::Platform p;
        p.places = std::move(places);
        p.services.volumes = volumes;
        p.services.workspace = workspace;
        p.services.keychain = keychain;
        platform::install(std::move(p));
        // Integrity and Vault are reset after every install, so their next use starts afresh under
        // the new places.
        Integrity::resetForTesting();
        Vault::resetForTesting();
    }

    // A file of exactly `bytes` allocated bytes (whole blocks), made `days` old.
    static void file(const std::string& path, std::int64_t bytes, double days = 0) {
        ASSERT_EQ(bytes % kBlock, 0) << path;
        fs::create_directories(fs::path(path).parent_path());
        // O_TRUNC lets a later call replace a file at a new size, which folder() relies on.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        // A zero length is skipped because posix_fallocate rejects a length of 0.
        if (bytes > 0) {
            ASSERT_EQ(::posix_fallocate(fd, 0, bytes), 0) << path;
        }
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        ::close(fd);
        // Stops the test where the file system allocates differently from the request, before any
        // size check could rest on a wrong figure.
        ASSERT_EQ(static_cast<std::int64_t>(st.st_blocks) * 512, bytes) << path;
        age(path, days);
    }

    // Sets the modification time (of a link itself, not its target) to `days` ago.
    static void age(const std::string& path, double days) {
        // Days become whole seconds; for example, 0.5 days sets both times 43,200 seconds back.
        auto when = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::seconds>(
                                                           std::chrono::duration<double>(days * 86'400.0));
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        struct timespec times[2] = {{secs, 0}, {secs, 0}};
        // AT_SYMLINK_NOFOLLOW ages a link itself, so links in a tree keep their own times.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    // Ages a whole tree, children before their folder.
    static void ageTree(const std::string& path, double days) {
        // symlink_status treats a link to a folder as a link, so it is aged but not entered.
        if (fs::is_directory(fs::symlink_status(path)))
            for (const auto& entry : fs::directory_iterator(path))
                ageTree(entry.path().string(), days);
        age(path, days);
    }

    static std::int64_t measured(const std::string& path) {
        // A throwaway registry and scanner, so the size is the scanner's own measure and nothing
        // is registered.
        Registry r;
        Scanner s(r);
        return s.sizeOf(path);
    }

    // A folder that the scanner measures at exactly `bytes`: one data file, sized after the folder's
    // own blocks are counted.
    static void folder(const std::string& path, std::int64_t bytes, double days = 0) {
        fs::create_directories(path);
        file(path + "/data", 0);
        // The overhead is the folder's own blocks plus the empty data file. For example, with
        // 4,096 bytes of overhead, a 1,003,520-byte folder gets a 999,424-byte data file. The
        // difference must still be whole blocks, which file() checks.
        std::int64_t overhead = measured(path);
        ASSERT_LE(overhead, bytes) << path;
        file(path + "/data", bytes - overhead);
        ASSERT_EQ(measured(path), bytes) << path;
        // Aging happens last, because writing the data file would change the folder's time.
        ageTree(path, days);
    }

    static void bundle(const std::string& appPath, const std::string& infoPlist) {
        fs::create_directories(appPath + "/Contents");
        fs::copy_file(fixture(infoPlist), appPath + "/Contents/Info.plist");
    }

    Json scan(int olderThanDays = 3, bool fullDisk = true) {
        // Every scan is checked against the fixture's one registry, so paths registered by earlier
        // scans in a test are still present.
        Scanner scanner(registry);
        scanner.home = home;
        scanner.olderThanDays = olderThanDays;
        scanner.fullDisk = fullDisk;
        Json items = scanJunk(scanner);
        checkShape(items);
        return items;
    }

    Json scanDrive(const Drives::Target& target, double installerDays = 30) {
        Scanner scanner(registry);
        scanner.home = home;
        scanner.installerDays = installerDays;
        // Setting a target makes the scanner catalogue that drive instead of the home.
        scanner.target = target;
        Json items = scanJunk(scanner);
        checkShape(items);
        return items;
    }

    // Every item has exactly the eight keys with their types, and every path it names is registered.
    void checkShape(const Json& items) {
        ASSERT_TRUE(items.is_array());
        for (const auto& item : items) {
            ASSERT_EQ(item.size(), 8u) << item.dump();
            EXPECT_TRUE(item.at("group").is_string());
            EXPECT_TRUE(item.at("id").is_string());
            EXPECT_TRUE(item.at("mb").is_number());
            EXPECT_TRUE(item.at("note").is_string());
            EXPECT_TRUE(item.at("risk") == "safe" || item.at("risk") == "review") << item.dump();
            EXPECT_TRUE(item.at("admin").is_boolean());
            EXPECT_TRUE(item.at("permanent").is_boolean());
            ASSERT_TRUE(item.at("paths").is_array());
            EXPECT_FALSE(item.at("paths").empty()) << item.dump();
            for (const auto& p : item.at("paths"))
                EXPECT_TRUE(registry.hasPath(p.get<std::string>())) << p;
        }
    }

    // The returned pointer points into items and is valid only while items lives.
    static const Json* find(const Json& items, const std::string& id) {
        for (const auto& item : items)
            if (item.at("id") == id)
                return &item;
        return nullptr;
    }

    static std::vector<std::string> ids(const Json& items) {
        std::vector<std::string> out;
        for (const auto& item : items)
            out.push_back(item.at("id").get<std::string>());
        return out;
    }

    static std::vector<std::string> pathsOf(const Json& item) {
        return item.at("paths").get<std::vector<std::string>>();
    }

    // True when some item names path.
    static bool offered(const Json& items, const std::string& path) {
        for (const auto& item : items)
            for (const auto& p : item.at("paths"))
                if (p == path)
                    return true;
        return false;
    }

    static Json expected(const std::string& group, const std::string& id, std::vector<std::string> paths,
                         std::int64_t bytes, const std::string& note, const std::string& risk,
                         bool admin = false, bool permanent = false) {
        // mb goes through text::decimalMB, so expected and actual values are formatted the same
        // way.
        return Json{{"group", group}, {"id", id},     {"paths", paths}, {"mb", text::decimalMB(bytes)},
                    {"note", note},   {"risk", risk}, {"admin", admin}, {"permanent", permanent}};
    }

    std::string root, home, lib;
    std::shared_ptr<platform::fake::FakeVolumes> volumes;
    std::shared_ptr<ScriptedWorkspace> workspace;
    std::shared_ptr<platform::fake::FakeKeychain> keychain = std::make_shared<platform::fake::FakeKeychain>();
    Registry registry;
};

// ---- through the scanner's run ----

TEST_F(JunkTest, AScanSkipsTheUsersExclusionsAndUsesTheAgeSetting) {
    // The settings' exclusions use ~ and a different case, so matching must expand the home and
    // ignore case. The saved olderThan of 5 replaces the default age.
    installMac();
    const std::string caches = lib + "/Caches";
    const std::string tmp = root + "/private/var/folders/xy/abc123/T";
    ASSERT_TRUE(Store::saveSettings(
        {{"excl", {"~/Library/Caches/COM.EXAMPLE.HIDDEN", "~/.Trash"}}, {"olderThan", 5}}));
    folder(caches + "/com.example.hidden", atLeast(50'000'000));
    folder(caches + "/com.example.shown", atLeast(50'000'000));
    file(home + "/.Trash/old.iso", atLeast(1'000'000));
    // At five days, the four-day file is too young and the six-day file qualifies.
    file(tmp + "/four-days", atLeast(1'000'000), 4);
    file(tmp + "/six-days", atLeast(1'000'000), 6);

    Scanner scanner(registry);
    std::vector<std::pair<std::string, Json>> sections;
    scanner.onSection = [&](const std::string& name, const Json& value) {
        sections.emplace_back(name, value);
    };
    // run reads home and age from the settings and the installed platform rather than from fields
    // set here.
    Json result = scanner.run({"junk"}, std::nullopt);
    ASSERT_TRUE(result.contains("junk"));
    const Json& items = result["junk"];
    checkShape(items);
    EXPECT_EQ(ids(items), (std::vector<std::string>{caches + "/com.example.shown", "agg:temp"}));
    EXPECT_EQ(pathsOf(items[1]), std::vector<std::string>{tmp + "/six-days"});
    EXPECT_EQ(items[1].at("note"), "Temporary files older than 5 days");
    // An excluded path is not even registered, so it cannot be removed by id later.
    EXPECT_FALSE(registry.hasPath(caches + "/com.example.hidden"));
    // One onSection call for one requested section, carrying the same items the result holds.
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0], (std::pair<std::string, Json>{"junk", items}));
}

// ---- per-app caches ----

TEST_F(JunkTest, AppCachesSplitAtOneAndFiftyMegabytes) {
    installMac();
    const std::string caches = lib + "/Caches";
    // Thresholds: under 1 MB is dropped, 1 MB up to under 50 MB joins the small-caches aggregate,
    // and 50 MB or more stands alone.
    folder(caches + "/com.example.tiny", below(1'000'000));
    folder(caches + "/com.example.one", atLeast(1'000'000));
    folder(caches + "/com.example.almost", below(50'000'000));
    folder(caches + "/com.example.big", atLeast(50'000'000));

    Json items = scan();
    ASSERT_EQ(ids(items), (std::vector<std::string>{caches + "/com.example.big", "agg:small-caches"}));
    EXPECT_EQ(items[0], expected("caches", caches + "/com.example.big", {caches + "/com.example.big"},
                                 atLeast(50'000'000), "Cache folder", "safe"));
    EXPECT_EQ(items[1], expected("caches", "agg:small-caches",
                                 {caches + "/com.example.almost", caches + "/com.example.one"},
                                 below(50'000'000) + atLeast(1'000'000), "Small caches from 2 apps", "safe"));
    EXPECT_FALSE(registry.hasPath(caches + "/com.example.tiny"));
}

TEST_F(JunkTest, AppCacheNotesNameTheRegisteredApp) {
    installMac();
    const std::string caches = lib + "/Caches";
    // The notes come from the bundles' Info.plist fixtures; the cache whose id matches no
    // installed bundle keeps the generic note.
    bundle(root + "/Applications/GarageBand.app", "GarageBand.app-Info.binary.plist");
    bundle(root + "/Applications/SignedApp.app", "DevSignedApp.app-Info-xcode14.plist");
    folder(caches + "/com.apple.garageband10", atLeast(50'000'000));
    folder(caches + "/com.zoo.SignedApp", atLeast(50'000'000));
    folder(caches + "/com.nobody.installed", atLeast(50'000'000));

    // Through the harness's workspace, as the mac profile answers it.
    auto fake = std::make_shared<platform::fake::FakeWorkspace>();
    platform::Platform p = platform::current();
    p.services.workspace = fake;
    platform::install(p);

    Json items = scan();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].at("note"), "GarageBand cache");
    EXPECT_EQ(items[1].at("note"), "Cache folder");
    EXPECT_EQ(items[2].at("note"), "SignedApp cache");
}

TEST_F(JunkTest, SystemServiceCachesAndOurOwnAreNeverOffered) {
    installMac();
    const std::string caches = lib + "/Caches";
    // The listed service caches, this program's own cache and a dot-folder stay out even at 50 MB.
    for (const char* name :
         {"CloudKit", "com.apple.HomeKit", "FamilyCircle", "com.apple.homed", "com.apple.containermanagerd",
          "com.apple.ap.adprivacyd", "com.apple.nsurlsessiond", "com.larkspin.app"})
        folder(caches + "/" + name, atLeast(50'000'000));
    folder(caches + "/.hidden", atLeast(50'000'000));
    EXPECT_EQ(scan(), Json::array());
}

// ---- shared caches and developer folders ----

TEST_F(JunkTest, SharedCachesFromFiveMegabytesNeedTheAdministrator) {
    installMac();
    const std::string shared = root + "/Library/Caches";
    // 1,228,800 bytes plus 3,768,320 bytes makes 4,997,120, just under 5,000,000, so nothing is
    // offered yet.
    folder(shared + "/com.example.a", 3 * kBlock * 100);
    folder(shared + "/com.example.b", below(5'000'000) - 3 * kBlock * 100);
    EXPECT_EQ(find(scan(), shared), nullptr);

    // One more block brings the total to 5,001,216. The item lists every child, loose files
    // included, and is marked as needing the administrator.
    file(shared + "/loose.db", kBlock);
    Json items = scan();
    EXPECT_EQ(*find(items, shared),
              expected("caches", shared,
                       {shared + "/com.example.a", shared + "/com.example.b", shared + "/loose.db"},
                       below(5'000'000) + kBlock, "Shared caches used by all accounts", "safe", true));
}

TEST_F(JunkTest, DeveloperFoldersFromFiveMegabytes) {
    installMac();
    const std::string dev = lib + "/Developer";
    struct Row {
        std::string path;
        std::int64_t bytes;
        std::string note; // empty: not offered
        std::string risk;
    };
    // An empty note marks a row that must not be offered because it falls below the 5 MB floor.
    // The final check also requires the items to appear in row order.
    std::vector<Row> rows = {
        {dev + "/Xcode/DerivedData", atLeast(5'000'000), "Xcode build products, rebuilt on next build",
         "safe"},
        {dev + "/CoreSimulator/Caches", below(5'000'000), "", ""},
        {dev + "/Xcode/iOS DeviceSupport", atLeast(5'000'000), "Debug symbols for iPhones you have connected",
         "review"},
        {dev + "/Xcode/watchOS DeviceSupport", atLeast(5'000'000),
         "Debug symbols for Apple Watches you have connected", "review"},
        {dev + "/Xcode/Archives", atLeast(5'000'000), "Archived app builds you may need to resubmit",
         "review"},
        {home + "/.npm/_cacache", atLeast(5'000'000), "npm package cache", "safe"},
        {home + "/.gradle/caches", atLeast(5'000'000), "Gradle build cache", "safe"},
        {home + "/.cache", atLeast(5'000'000), "Caches from command-line tools such as pip", "review"},
    };
    for (const auto& row : rows)
        folder(row.path, row.bytes);

    Json items = scan();
    std::vector<std::string> offeredIds;
    for (const auto& row : rows) {
        const Json* item = find(items, row.path);
        if (row.note.empty()) {
            EXPECT_EQ(item, nullptr) << row.path;
            continue;
        }
        ASSERT_NE(item, nullptr) << row.path;
        EXPECT_EQ(*item, expected("dev", row.path, {row.path}, row.bytes, row.note, row.risk));
        offeredIds.push_back(row.path);
    }
    EXPECT_EQ(ids(items), offeredIds);
}

TEST_F(JunkTest, CocoaPodsIsNotListedTwice) {
    installMac();
    const std::string pods = lib + "/Caches/CocoaPods";
    // Big enough for an item of its own among the app caches.
    folder(pods, atLeast(50'000'000));
    Json items = scan();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("group"), "caches");

    // In the small-caches aggregate, it is still already offered.
    fs::remove_all(pods);
    // At 6 MB, it sits inside the small-caches aggregate and is still not repeated by the
    // developer row.
    folder(pods, atLeast(6'000'000));
    items = scan();
    ASSERT_EQ(ids(items), std::vector<std::string>{"agg:small-caches"});

    // Without an earlier item naming it, the developer row offers it.
    junk::Places table = junk::currentPlaces();
    // With no app-cache places in the table, nothing names it earlier, so the developer row takes
    // it.
    table.appCaches.clear();
    junk::setPlacesForTesting(table);
    items = scan();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], expected("dev", pods, {pods}, atLeast(6'000'000), "CocoaPods cache", "safe"));
}

// ---- device backups ----

TEST_F(JunkTest, DeviceBackupsNameTheDeviceAndTheMonthsSince) {
    installMac();
    const std::string backups = lib + "/Application Support/MobileSync/Backup";
    const std::string pedro = backups + "/0a1b2c";
    // This backup gets the fixture's Info.plist, so its note names the device; the three empty
    // folders fall back to the default name.
    folder(pedro, 20 * kBlock);
    fs::copy_file(fixture("ios4-backup-Info.plist"), pedro + "/Info.plist");
    const std::string unknownNew = backups + "/1fresh";
    const std::string unknownMonth = backups + "/2month";
    const std::string unknownMonths = backups + "/3months";
    fs::create_directories(unknownNew);
    fs::create_directories(unknownMonth);
    fs::create_directories(unknownMonths);
    // A month is 2,626,560 seconds (30.4 days).
    age(unknownMonth, 30.4 + 0.5);
    age(unknownMonths, 2 * 30.4 + 20);
    // A loose file in the Backup folder is not a backup and gives no item.
    file(backups + "/loose-file", kBlock);

    Json items = scan();
    // The fixture's backup was made on 12 December 2010 at 09:35:10 UTC.
    auto made = std::chrono::system_clock::from_time_t(978'307'200 + 313'839'310);
    // Whole months by truncating division, the same way the notes count them.
    auto months =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - made).count() /
        2'626'560;
    ASSERT_EQ(ids(items), (std::vector<std::string>{pedro, unknownNew, unknownMonth, unknownMonths}));
    EXPECT_EQ(items[0],
              expected("backups", pedro, {pedro}, measured(pedro),
                       "Backup of Mobile Pedro, last updated " + std::to_string(months) + " months ago",
                       "review"));
    EXPECT_EQ(items[1].at("note"), "Backup of iPhone or iPad, updated recently");
    EXPECT_EQ(items[2].at("note"), "Backup of iPhone or iPad, last updated 1 month ago");
    EXPECT_EQ(items[3].at("note"), "Backup of iPhone or iPad, last updated 2 months ago");
}

TEST_F(JunkTest, AnUnreadableBackupInfoGivesTheDefaultNameAndTheFolderDate) {
    installMac();
    const std::string backup = lib + "/Application Support/MobileSync/Backup/abc";
    fs::create_directories(backup);
    // The plist is cut short, so the name falls back to the default and the age comes from the
    // folder's time: 61.8 days gives 2 months.
    std::ofstream(backup + "/Info.plist") << "<plist><dict><key>Device Name</key>";
    age(backup, 2 * 30.4 + 1);
    Json items = scan();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("note"), "Backup of iPhone or iPad, last updated 2 months ago");
}

// ---- the Trash ----

TEST_F(JunkTest, TrashFromOneMegabyteIsPermanent) {
    installMac();
    const std::string trash = home + "/.Trash";
    // 999,424 bytes is under the 1 MB floor.
    file(trash + "/old.zip", below(1'000'000));
    EXPECT_EQ(scan(), Json::array());

    file(trash + "/old.zip", atLeast(1'000'000));
    Json items = scan();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], expected("trash", trash, {trash}, atLeast(1'000'000), "1 item you already deleted",
                                 "review", false, true));

    // The note counts the Trash's top-level entries, so one file and one folder make 2 items.
    folder(trash + "/Old Project", 10 * kBlock);
    items = scan();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].at("note"), "2 items you already deleted");
}

TEST_F(JunkTest, OnlyTheTrashIsPermanentInAFullCatalogue) {
    installMac();
    folder(lib + "/Caches/com.example.big", atLeast(50'000'000));
    folder(lib + "/Caches/com.example.small", atLeast(2'000'000));
    folder(root + "/Library/Caches/com.example.shared", atLeast(5'000'000));
    folder(lib + "/Developer/Xcode/DerivedData", atLeast(5'000'000));
    fs::create_directories(lib + "/Application Support/MobileSync/Backup/abc");
    file(home + "/.Trash/x", atLeast(1'000'000));
    folder(lib + "/Logs/Big", atLeast(20'000'000));
    folder(lib + "/Logs/DiagnosticReports", atLeast(1'000'000));
    file(root + "/private/var/log/system.log.0.gz", atLeast(1'000'000), 30);
    folder(lib + "/Containers/com.apple.mail/Data/Library/Mail Downloads", atLeast(1'000'000));
    file(root + "/private/var/folders/xy/abc123/T/old.tmp", atLeast(1'000'000), 10);
    folder(root + "/private/var/folders/xy/abc123/C/com.example.helper", atLeast(1'000'000), 10);
    folder(root + "/private/var/folders/xy/abc123/C/com.apple.bird", atLeast(5'000'000), 10);
    folder(lib + "/Containers/com.example.boxed/Data/Library/Caches", atLeast(5'000'000));

    Json items = scan();
    // Pins the order of the groups across a full catalogue, one item or aggregate per kind.
    EXPECT_EQ(ids(items),
              (std::vector<std::string>{lib + "/Caches/com.example.big", "agg:small-caches",
                                        root + "/Library/Caches", lib + "/Developer/Xcode/DerivedData",
                                        lib + "/Application Support/MobileSync/Backup/abc", home + "/.Trash",
                                        lib + "/Logs/Big", "agg:logs", "agg:syslogs",
                                        lib + "/Containers/com.apple.mail/Data/Library/Mail Downloads",
                                        "agg:temp", "agg:usercache", "agg:usercache-sys", "agg:boxes"}));
    for (const auto& item : items)
        EXPECT_EQ(item.at("permanent"), item.at("group") == "trash") << item.at("id");
}

// ---- logs ----

TEST_F(JunkTest, AppLogsFromTwentyMegabytesStandAlone) {
    installMac();
    const std::string logs = lib + "/Logs";
    folder(logs + "/Zoom", atLeast(20'000'000));
    // The floor is 20 MB; a smaller log folder and a loose log file go into the aggregate.
    folder(logs + "/DiagnosticReports", below(20'000'000));
    file(logs + "/install.log", kBlock);
    Json items = scan();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0],
              expected("logs", logs + "/Zoom", {logs + "/Zoom"}, atLeast(20'000'000), "Zoom logs", "safe"));
    EXPECT_EQ(items[1], expected("logs", "agg:logs", {logs + "/DiagnosticReports", logs + "/install.log"},
                                 below(20'000'000) + kBlock, "Other app logs and crash reports", "safe"));

    // The rest together must come to more than 999,999 bytes.
    fs::remove_all(logs + "/DiagnosticReports");
    fs::remove(logs + "/install.log");
    // 999,424 bytes alone is too little for the aggregate, so only the large folder remains.
    file(logs + "/install.log", below(1'000'000));
    EXPECT_EQ(ids(scan()), std::vector<std::string>{logs + "/Zoom"});
}

TEST_F(JunkTest, LogArchiveNames) {
    struct Case {
        const char* name;
        bool archive;
    };
    // Archives end in a lowercase compression suffix or a final all-digit suffix. "archive.GZ"
    // shows the check is case-sensitive, and ".5" counts even with nothing before the dot.
    for (const auto& c : std::vector<Case>{{"system.log.0.gz", true},
                                           {"install.log.bz2", true},
                                           {"wifi.log.xz", true},
                                           {"asl.zip", true},
                                           {"system.log.0", true},
                                           {"daily.out.12", true},
                                           {"system.log", false},
                                           {"log.gz.txt", false},
                                           {"foo.12a", false},
                                           {"12", false},
                                           {".5", true},
                                           {"name.", false},
                                           {"archive.GZ", false},
                                           {"", false}})
        EXPECT_EQ(junk::isLogArchiveName(c.name), c.archive) << c.name;
}

TEST_F(JunkTest, SystemLogArchivesMustBeAWeekOldAtLeast) {
    installMac();
    const std::string log = root + "/private/var/log";
    const std::int64_t mb = atLeast(1'000'000);
    file(log + "/a.log.0.gz", mb, 6.5);
    file(log + "/b.log.1", mb, 7.5);
    file(log + "/c.log.2.bz2", mb, 9.5);
    file(log + "/d.log.3.xz", mb, 10.5);
    file(log + "/system.log", mb, 30);       // not an archive
    fs::create_directories(log + "/dir.gz"); // not a regular file
    age(log + "/dir.gz", 30);

    struct Case {
        int days;
        std::vector<std::string> members;
    };
    // With a 3-day setting, the 6.5-day file is still refused by the one-week floor; with 10 days,
    // only the 10.5-day file is old enough. The regular log and the folder named like an archive
    // never count.
    for (const auto& c : std::vector<Case>{{3, {log + "/b.log.1", log + "/c.log.2.bz2", log + "/d.log.3.xz"}},
                                           {10, {log + "/d.log.3.xz"}}}) {
        Json items = scan(c.days);
        const Json* item = find(items, "agg:syslogs");
        ASSERT_NE(item, nullptr) << c.days;
        EXPECT_EQ(*item,
                  expected("logs", "agg:syslogs", c.members, mb * static_cast<std::int64_t>(c.members.size()),
                           "Old macOS system log archives. macOS asks for your password to remove them",
                           "review", true));
    }
    // Below one megabyte in all, nothing.
    EXPECT_EQ(find(scan(11), "agg:syslogs"), nullptr);
}

// ---- mail and temporary files ----

TEST_F(JunkTest, MailDownloadsFromOneMegabyte) {
    installMac();
    const std::string mail = lib + "/Containers/com.apple.mail/Data/Library/Mail Downloads";
    folder(mail, below(1'000'000));
    // A full-disk scan is not needed for Mail downloads; the size floor alone decides.
    EXPECT_EQ(scan(3, false), Json::array());
    fs::remove_all(mail);
    folder(mail, atLeast(1'000'000));
    Json items = scan(3, false);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0],
              expected("mail", mail, {mail}, atLeast(1'000'000), "Attachments you opened in Mail", "safe"));
}

TEST_F(JunkTest, TemporaryFilesOlderThanTheSetting) {
    installMac();
    const std::string tmp = root + "/private/var/folders/xy/abc123/T";
    const std::int64_t mb = atLeast(1'000'000);
    // Older than 3 days qualifies (3.5 and the hidden 4-day file). The 2.5-day file is too young,
    // the empty file has no size, and the TemporaryItems folder and both com.larkspin names are
    // passed over even at 30 days.
    file(tmp + "/old.download", mb, 3.5);
    file(tmp + "/.hidden-old", mb, 4);
    file(tmp + "/young", mb, 2.5);
    file(tmp + "/empty-old", 0, 10);
    folder(tmp + "/TemporaryItems", mb, 30);
    folder(tmp + "/com.larkspin.app.work", mb, 30);
    file(tmp + "/com.larkspinner", mb, 30);

    Json items = scan(3);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], expected("temp", "agg:temp", {tmp + "/.hidden-old", tmp + "/old.download"}, 2 * mb,
                                 "Temporary files older than 3 days", "safe"));
    // At 5 days, only the 4-day file would have been in range, so nothing remains.
    EXPECT_EQ(scan(5), Json::array());
}

// ---- hidden per-user caches ----

TEST_F(JunkTest, HiddenCachesOfRunningAppsAreSkipped) {
    installMac();
    const std::string c = root + "/private/var/folders/xy/abc123/C";
    const std::int64_t mb = atLeast(1'000'000);
    // The running app's own id and a dotted sub-id of it are skipped, while an id that merely
    // begins with the same letters (EditorTools) is kept.
    workspace->running = {runningApp("com.example.Editor")};
    folder(c + "/com.example.Editor", mb, 10);
    folder(c + "/com.example.Editor.helper", mb, 10);
    folder(c + "/com.example.EditorTools", mb, 10);
    folder(c + "/com.example.Viewer", mb, 10);
    folder(c + "/com.larkspin.app", mb, 10);
    folder(c + "/com.example.Recent", mb, 10);
    // A file changed one day ago marks the folder as in use even though the folder's own time is
    // ten days old.
    file(c + "/com.example.Recent/new-entry", kBlock, 1); // changed yesterday: in use
    age(c + "/com.example.Recent", 10);
    // A link to a cache folder is not followed, so the linked folder is offered only once, under
    // its own name.
    fs::create_symlink(c + "/com.example.Viewer", c + "/com.example.Link");
    file(c + "/loose-file", mb, 10); // not a folder

    Json items = scan(3);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0],
              expected("caches", "agg:usercache", {c + "/com.example.EditorTools", c + "/com.example.Viewer"},
                       2 * mb, "Hidden app caches in macOS's per-user cache folder, unused for 3+ days",
                       "safe"));
}

TEST_F(JunkTest, HiddenSystemCachesFromFiveMegabytes) {
    installMac();
    const std::string c = root + "/private/var/folders/xy/abc123/C";
    // System caches need 5 MB and other hidden caches need 1 MB, so both are too small here.
    folder(c + "/com.apple.bird", below(5'000'000), 10);
    folder(c + "/com.example.small", below(1'000'000), 10);
    EXPECT_EQ(scan(3), Json::array());

    fs::remove_all(c + "/com.apple.bird");
    folder(c + "/com.apple.bird", atLeast(5'000'000), 10);
    Json items = scan(7);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0],
              expected("caches", "agg:usercache-sys", {c + "/com.apple.bird"}, atLeast(5'000'000),
                       "Hidden macOS caches unused for 7+ days. macOS rebuilds them when needed", "review"));
    // Used within the setting's days, nothing.
    EXPECT_EQ(scan(11), Json::array());
}

TEST_F(JunkTest, AHiddenCacheFolderThatIsALinkIsNotRead) {
    installMac();
    const std::string area = root + "/private/var/folders/xy/abc123";
    folder(root + "/elsewhere/com.example.app", atLeast(5'000'000), 10);
    fs::create_directories(area);
    // The per-user cache folder is itself a link to a full-size cache elsewhere; nothing behind it
    // is read.
    fs::create_symlink(root + "/elsewhere", area + "/C");
    EXPECT_EQ(scan(3), Json::array());
}

// ---- sandboxed apps ----

TEST_F(JunkTest, SandboxCachesOnlyWithFullDiskAccess) {
    installMac();
    const std::string boxes = lib + "/Containers";
    workspace->running = {runningApp("com.example.Open")};
    folder(boxes + "/com.example.One/Data/Library/Caches", atLeast(3'000'000));
    folder(boxes + "/com.example.Two/Data/Library/Caches", atLeast(2'000'000));
    folder(boxes + "/com.example.Tiny/Data/Library/Caches", below(1'000'000));
    folder(boxes + "/com.example.Open/Data/Library/Caches", atLeast(9'000'000));
    folder(boxes + "/com.apple.Notes/Data/Library/Caches", atLeast(9'000'000));

    // Without full disk access, no sandboxed cache is read.
    EXPECT_EQ(scan(3, false), Json::array());
    // The open app, the system app and the tiny cache are left out. The remaining two total
    // 3,002,368 + 2,002,944 = 5,005,312 bytes, just over the 5 MB floor.
    Json items = scan(3, true);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], expected("temp", "agg:boxes",
                                 {boxes + "/com.example.One/Data/Library/Caches",
                                  boxes + "/com.example.Two/Data/Library/Caches"},
                                 atLeast(3'000'000) + atLeast(2'000'000),
                                 "Caches inside 2 sandboxed apps (apps that are open are skipped)", "safe"));

    // Under five megabytes together, nothing.
    fs::remove_all(boxes + "/com.example.One");
    // The 2,002,944 bytes left are under 5 MB.
    EXPECT_EQ(scan(3, true), Json::array());
}

// ---- Linux ----

TEST_F(JunkTest, LinuxOffersItsCacheFoldersDeveloperCachesAndTrash) {
    installLinux();
    const std::string cache = home + "/.cache";
    // The cache folder is offered child by child, never as a whole: one big item, the small
    // aggregate, and this program's own and session folders left out.
    folder(cache + "/mozilla", atLeast(50'000'000));
    folder(cache + "/pip", atLeast(2'000'000));
    folder(cache + "/larkspin", atLeast(50'000'000));
    folder(cache + "/sessions", atLeast(50'000'000));
    folder(home + "/.npm/_cacache", atLeast(5'000'000));
    folder(home + "/.gradle/caches", below(5'000'000));
    file(home + "/.local/share/Trash/files/old.iso", atLeast(1'000'000));
    // Mac places that a Linux home might hold are not looked at.
    folder(home + "/Library/Caches/com.example.app", atLeast(50'000'000));
    folder(home + "/Library/Logs/App", atLeast(50'000'000));
    file(root + "/run/user/1000/old", atLeast(1'000'000), 30);

    Json items = scan();
    ASSERT_EQ(ids(items),
              (std::vector<std::string>{cache + "/mozilla", "agg:small-caches", home + "/.npm/_cacache",
                                        home + "/.local/share/Trash/files"}));
    EXPECT_EQ(items[0].at("note"), "Cache folder");
    EXPECT_EQ(pathsOf(items[1]), std::vector<std::string>{cache + "/pip"});
    EXPECT_EQ(items[3].at("permanent"), true);
    EXPECT_FALSE(offered(items, cache));
}

TEST_F(JunkTest, LinuxCacheFolderOutsideTheHomeIsNotListed) {
    installLinux();
    platform::Platform p = platform::current();
    // With the cache folder at the home itself, offering its children would offer the user's
    // documents, and the catalogue lists none of them.
    p.places.cacheDir = home; // $XDG_CACHE_HOME pointing at the home itself
    platform::install(p);
    folder(home + "/Documents", atLeast(50'000'000));
    EXPECT_EQ(scan(), Json::array());
}

// ---- drives ----

class DriveJunkTest : public JunkTest {
  protected:
    // A drive mounted below the temporary /Volumes, with the given file-system type.
    Drives::Target plug(const std::string& fsType, bool readOnly = false) {
        // Every call uses the same mount, so files made for one file-system type are still there
        // for the next.
        mount = root + "/Volumes/Stick";
        fs::create_directories(mount);
        platform::Volumes::Volume v;
        v.mountPoint = mount;
        v.fsType = fsType;
        v.name = "Stick";
        v.uuid = "5F1C2C0B-8D3A-4E7B-9C1D-0A1B2C3D4E5F";
        v.readOnly = readOnly;
        v.removable = true;
        volumes->set({v});
        // Exactly one drive must be connected; its id resolves to the scan target. On failure, a
        // default Target is returned so the test keeps running after the EXPECT.
        auto drives = Drives::connected();
        EXPECT_EQ(drives.size(), 1u);
        if (drives.empty())
            return {};
        auto target = Drives::target(drives[0].id);
        EXPECT_TRUE(target.has_value());
        return target.value_or(Drives::Target{});
    }

    // The drive's per-user Trash is named after this process's uid.
    std::string trashFolder() const { return mount + "/.Trashes/" + std::to_string(::getuid()); }

    std::string mount;
};

TEST_F(DriveJunkTest, LeftoverFinderFilesOnlyOnWindowsFormattedDrives) {
    installMac();
    for (const char* type : {"apfs", "hfs"}) {
        auto target = plug(type);
        file(mount + "/._photo.jpg", kBlock);
        file(mount + "/Docs/.DS_Store", kBlock);
        EXPECT_EQ(scanDrive(target), Json::array()) << type;
    }
    // Any Windows file-system type offers the leftover Finder files, and the mixed-case ExFAT
    // shows the type is matched without regard to case.
    for (const char* type : {"exfat", "msdos", "ntfs", "ExFAT"}) {
        auto target = plug(type);
        Json items = scanDrive(target);
        ASSERT_EQ(items.size(), 1u) << type;
        EXPECT_EQ(
            items[0],
            expected(
                "drive", "agg:appledouble:" + target.id, {mount + "/._photo.jpg", mount + "/Docs/.DS_Store"},
                2 * kBlock,
                "2 hidden \u201c._\u201d and .DS_Store files macOS left on Stick, which is formatted for "
                "Windows. \u201c._\u201d files can hold Finder tags and comments",
                "review"))
            << type;
    }
}

TEST_F(DriveJunkTest, OldInstallersEachBecomeAnItem) {
    installMac();
    auto target = plug("apfs");
    file(mount + "/Setup.dmg", 4 * kBlock, 40);
    // The uppercase .PKG extension still counts as an installer.
    file(mount + "/Downloads/Tools/Helper.PKG", 2 * kBlock, 31);
    file(mount + "/Downloads/Xcode.xip", 2 * kBlock, 20);       // not old enough
    file(mount + "/Downloads/notes.txt", 2 * kBlock, 400);      // not an installer
    file(mount + "/.Trashes/501/Old.dmg", 2 * kBlock, 400);     // in the drive's own Trash
    file(mount + "/Apps/Tool.app/Contents/x.pkg", kBlock, 400); // inside a package

    // At 30 days, the 40- and 31-day installers qualify. Files in the drive's Trash or inside an
    // app package are skipped. Each note ends with the drive name and the file's folder relative
    // to it.
    Json items = scanDrive(target, 30);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0], expected("drive", mount + "/Downloads/Tools/Helper.PKG",
                                 {mount + "/Downloads/Tools/Helper.PKG"}, 2 * kBlock,
                                 "Installer on Stick \u00b7 Stick/Downloads/Tools", "review"));
    EXPECT_EQ(items[1], expected("drive", mount + "/Setup.dmg", {mount + "/Setup.dmg"}, 4 * kBlock,
                                 "Installer on Stick \u00b7 Stick", "review"));
    // At 35 days, only the 40-day installer is left.
    EXPECT_EQ(ids(scanDrive(target, 35)), std::vector<std::string>{mount + "/Setup.dmg"});
}

TEST_F(DriveJunkTest, DriveTrashFromOneHundredKilobytes) {
    installMac();
    auto target = plug("apfs");
    // 98,304 bytes is just under the 100,000-byte floor.
    file(trashFolder() + "/a", below(100'000));
    EXPECT_EQ(scanDrive(target), Json::array());
    // One more block brings the Trash to 102,400 bytes.
    file(trashFolder() + "/b", kBlock);
    Json items = scanDrive(target);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0], expected("trash", trashFolder(), {trashFolder()}, below(100'000) + kBlock,
                                 "2 items you deleted from Stick. Emptying it frees the space on Stick",
                                 "review", false, true));
}

TEST_F(DriveJunkTest, ReadOnlyFoldersAndUnpluggedDrivesGiveNothing) {
    installMac();
    // A read-only drive offers nothing, not even its Trash.
    auto target = plug("exfat", true);
    file(mount + "/._x", kBlock);
    file(mount + "/Old.dmg", kBlock, 400);
    file(trashFolder() + "/big", atLeast(1'000'000));
    EXPECT_EQ(scanDrive(target), Json::array());

    target = plug("exfat", false);
    // Once writable, the same files give three items: the Finder leftovers, the old installer and
    // the Trash.
    ASSERT_EQ(scanDrive(target).size(), 3u);

    Drives::Target folderTarget = target;
    // A target of kind "folder" is not treated as a drive and gives nothing.
    folderTarget.kind = "folder";
    EXPECT_EQ(scanDrive(folderTarget), Json::array());

    // With the drive no longer listed, the old target gives nothing.
    volumes->set({});
    EXPECT_EQ(scanDrive(target), Json::array());
}

TEST_F(DriveJunkTest, LinuxDrivesSkipTheirTrashFolders) {
    installLinux();
    mount = root + "/media/ann/STICK";
    fs::create_directories(mount);
    platform::Volumes::Volume v;
    v.mountPoint = mount;
    v.fsType = "vfat";
    v.name = "STICK";
    v.uuid = "1234-ABCD";
    v.removable = true;
    volumes->set({v});
    auto drives = Drives::connected();
    ASSERT_EQ(drives.size(), 1u);
    auto target = Drives::target(drives[0].id);
    ASSERT_TRUE(target);
    const std::string uid = std::to_string(::getuid());
    // The per-user .Trash-uid folder and lost+found are passed over, so only the top-level
    // leftover file is offered on this Windows-formatted drive.
    file(mount + "/.Trash-" + uid + "/files/._a", kBlock);
    file(mount + "/.Trash-" + uid + "/files/Old.dmg", kBlock, 400);
    file(mount + "/lost+found/Old.pkg", kBlock, 400);
    file(mount + "/._b", kBlock);

    Json items = scanDrive(*target);
    ASSERT_EQ(ids(items), std::vector<std::string>{"agg:appledouble:" + target->id});
    EXPECT_EQ(pathsOf(items[0]), std::vector<std::string>{mount + "/._b"});
}

// ---- the drive walk ----

TEST_F(JunkTest, DriveWalkDepthPackagesLinksAndSystemFolders) {
    installMac();
    const std::string d = root + "/Volumes/Walk";
    file(d + "/level1", kBlock);
    file(d + "/a/level2", kBlock);
    file(d + "/a/b/level3", kBlock);
    file(d + "/a/b/c/level4", kBlock);
    file(d + "/.Spotlight-V100/index", kBlock);
    file(d + "/.FSEVENTSD/log", kBlock);
    // System folders are skipped only at the drive's first level, and .FSEVENTSD shows that this
    // skip ignores case.
    file(d + "/a/.Trashes/deeper", kBlock); // only the drive's first level is skipped
    file(d + "/Tool.app/Contents/binary", kBlock);
    file(root + "/outside/file", kBlock);
    // Neither the folder link nor the file link is followed, and the app package is not entered.
    fs::create_symlink(root + "/outside", d + "/a/link");
    fs::create_symlink(root + "/outside/file", d + "/filelink");

    Registry r;
    Scanner scanner(r);
    std::set<std::string> seen;
    // With a depth of 2, files in at most two folders below the drive are visited, so level4 is
    // never reached.
    junk::walkDrive(scanner, d, 2, [&](const junk::DriveFile& f) {
        EXPECT_EQ(f.bytes, kBlock);
        ASSERT_EQ(f.path.rfind(d + "/", 0), 0u) << f.path;
        EXPECT_EQ(f.path.substr(f.path.size() - f.name.size()), f.name);
        seen.insert(f.path.substr(d.size() + 1));
    });
    EXPECT_EQ(seen, (std::set<std::string>{"level1", "a/level2", "a/b/level3", "a/.Trashes/deeper"}));
}

TEST_F(JunkTest, DriveWalkStopsWhenCancelled) {
    installMac();
    const std::string d = root + "/Volumes/Many";
    fs::create_directories(d);
    // The 2,100 empty files are all visited by a walk that is not cancelled.
    for (int i = 0; i < 2100; ++i)
        std::ofstream(d + "/f" + std::to_string(i));
    Registry r;
    Scanner scanner(r);
    int visited = 0;
    junk::walkDrive(scanner, d, 12, [&](const junk::DriveFile&) { ++visited; });
    EXPECT_EQ(visited, 2100);
    // After cancel, a new walk throws Cancelled instead of visiting anything.
    scanner.cancel();
    EXPECT_THROW(junk::walkDrive(scanner, d, 12, [](const junk::DriveFile&) {}), Cancelled);
}

} // namespace
