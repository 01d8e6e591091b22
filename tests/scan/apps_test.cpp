// The app inventory section against small Mac-shaped app folders in a temporary folder, with the usage
// records of the fake metadata index. Sizes are allocated bytes, so big fixtures (the 300,000,000-byte
// cache threshold) are reserved with fallocate: real allocated blocks, nothing written.
#include "store/registry.hpp"
#include "base/text.hpp"
#include "platform/fake/fake_keychain.hpp"
#include "platform/fake/fake_metadata.hpp"
#include "platform/linux/metadata.hpp"
#include "platform/services.hpp"
#include "scan/apps.hpp"
#include "scan/drives.hpp"
#include "scan/scanner.hpp"
#include "scan/uninstall.hpp"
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
#include <map>
#include <sys/stat.h>
#include <unistd.h>

using namespace larkspin;
namespace fs = std::filesystem;
using Usage = platform::MetadataIndex::Usage;
using Clock = std::chrono::system_clock;

namespace {

// The allocation unit the size helpers assume; reserve asserts that every size it is given is a
// whole number of these blocks.
constexpr std::int64_t kBlock = 4096;
constexpr std::int64_t kCacheThreshold = 300'000'000;

// The largest whole-block size strictly below threshold: for 300,000,000 that is 73,242 blocks,
// 299,999,232 bytes.
constexpr std::int64_t below(std::int64_t threshold) {
    return (threshold - 1) / kBlock * kBlock;
}
// The smallest whole-block size at or above threshold: for 300,000,000 that is 73,243 blocks,
// 300,003,328 bytes.
constexpr std::int64_t atLeast(std::int64_t threshold) {
    return (threshold + kBlock - 1) / kBlock * kBlock;
}

// Fractional days go through double seconds before the cast, so 0.5 days is 43,200 seconds and
// 181.9 days stays just inside a 182.4-day limit.
Clock::time_point daysAgo(double days) {
    return Clock::now() -
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(days * 86'400));
}

// Draws a recognisable icon for every file.
class IconWorkspace final : public platform::Workspace {
  public:
    bool openURL(const std::string&) override { return true; }
    bool openFile(const std::string&) override { return true; }
    bool reveal(const std::string&) override { return true; }
    std::vector<RunningApp> runningApps() override { return {}; }
    bool launchApp(const std::string&) override { return true; }
    bool askToQuit(int) override { return true; }
    // The icon text encodes the requested size, e.g. size 64 gives "PNG64", so the icon fields
    // below show both that an icon was asked for and at what size.
    std::optional<std::string> iconPNG(const std::string&, int size) override {
        return "PNG" + std::to_string(size);
    }
    std::optional<std::string> appName(const std::string&) override { return std::nullopt; }
    std::optional<std::string> accentHex() override { return std::nullopt; }
    std::string computerName() override { return "Test"; }
};

// Each test gets its own temporary root laid out like a Mac: the user's home at Users/ann, the
// system app folder at root/Applications and the user's app folder in the home.
class AppsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/larkspin-apps-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        // Every path the tests build starts from the resolved temporary folder, with no link in
        // its leading part.
        ASSERT_NE(::realpath(pattern, real), nullptr);
        root = real;
        home = root + "/Users/ann";
        apps = root + "/Applications";
        userApps = home + "/Applications";
        fs::create_directories(home);
        fs::create_directories(apps);
        // No metadata query tool here: the orphan finder reports nothing unless a test gives it one.
        Uninstall::resetForTesting(Uninstall::Tools{root + "/no-mdfind", std::chrono::seconds(2)});
        installMac();
    }

    // Puts back the default Integrity, Vault and Uninstall state and an empty platform before
    // removing the temporary root.
    void TearDown() override {
        Integrity::resetForTesting();
        Vault::resetForTesting();
        Uninstall::resetForTesting();
        platform::install({});
        fs::remove_all(root);
    }

    // The Mac profile's places with the app folders and volume roots moved under the temporary
    // root, so drive tests find root/Volumes; `metadata` is whichever fake index the fixture holds
    // at the time.
    void installMac() {
        auto places = platform::placesFor(platform::Profile::Mac, home);
        places.appFolders = {apps, userApps};
        places.volumeRoots = {root + "/Volumes"};
        install(std::move(places), metadata);
    }

    // Shared by installMac and by tests that need another profile or index; every install keeps
    // the fixture's keychain and icon workspace.
    void install(platform::Places places, std::shared_ptr<platform::MetadataIndex> index) {
        platform::Platform p;
        p.places = std::move(places);
        p.services.keychain = keychain;
        p.services.workspace = workspace;
        p.services.metadata = std::move(index);
        platform::install(std::move(p));
        Integrity::resetForTesting();
        Vault::resetForTesting();
    }

    // A bundle with a generated Info.plist and a small executable.
    static void bundle(const std::string& path, const std::string& bid) {
        fs::create_directories(path + "/Contents/MacOS");
        std::ofstream(path + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleIdentifier</key><string>" << bid << "</string>"
            << "<key>CFBundlePackageType</key><string>APPL</string></dict></plist>\n";
        std::ofstream(path + "/Contents/MacOS/main") << "#!/bin/sh\n";
    }

    // Reserves `bytes` of real blocks for a file (fallocate: allocated, not written), made `days` old.
    static void reserve(const std::string& path, std::int64_t bytes, double days = 0) {
        ASSERT_EQ(bytes % kBlock, 0) << path;
        fs::create_directories(fs::path(path).parent_path());
        // O_TRUNC lets a file be reserved again at a new size, which the folder helper relies on.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        if (bytes > 0) {
            // posix_fallocate allocates real blocks without writing data, so 300,000,000-byte
            // fixtures cost no write time.
            ASSERT_EQ(::posix_fallocate(fd, 0, bytes), 0) << path;
        }
        ::close(fd);
        // Aging comes after closing, since closing a written file could change its times.
        age(path, days);
    }

    // A small file of exactly `bytes` allocated bytes.
    static void file(const std::string& path, std::int64_t bytes, double days = 0) {
        // Checking the measured size here confirms the scanner counts allocated blocks, as the
        // size expectations below assume.
        reserve(path, bytes, days);
        ASSERT_EQ(measured(path), bytes) << path;
    }

    // Sets both access and modification times; AT_SYMLINK_NOFOLLOW ages a link itself rather than
    // its target, as the Link.dmg case needs.
    static void age(const std::string& path, double days) {
        auto secs = Clock::to_time_t(daysAgo(days));
        struct timespec times[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    // Measures with a throwaway registry and scanner, so the fixture's registry is untouched and
    // the size matches what the scan itself computes.
    static std::int64_t measured(const std::string& path) {
        Registry r;
        Scanner s(r);
        return s.sizeOf(path);
    }

    // A folder that measures exactly `bytes`: one data file sized after the folder's own blocks count.
    // A large file may need blocks for its extent map as well, so the data is resized until the whole
    // folder measures right.
    static void folder(const std::string& path, std::int64_t bytes) {
        // Example: for 300,003,328 bytes, an empty data file and the folder leave 300,003,328
        // minus the folder's own size for the data; if the next measure comes out one block over,
        // that block is taken off the data and it is measured again, up to four tries.
        fs::create_directories(path);
        reserve(path + "/data", 0);
        std::int64_t data = bytes - measured(path);
        for (int attempt = 0; attempt < 4; ++attempt) {
            ASSERT_GE(data, 0) << path;
            reserve(path + "/data", data);
            std::int64_t off = measured(path) - bytes;
            if (off == 0)
                return;
            data -= off;
        }
        FAIL() << path << " does not measure " << bytes;
    }

    // The default unused limit is 6 × 30.4 = 182.4 days and the installer limit 30 days;
    // checkShape runs on every result.
    Json scan(double installerDays = 30, double unusedDays = 6 * 30.4) {
        Scanner scanner(registry);
        scanner.home = home;
        scanner.installerDays = installerDays;
        scanner.unusedDays = unusedDays;
        Json result = scanApps(scanner);
        checkShape(result);
        return result;
    }

    // A drive target instead of the home's app folders, with the scanner's default limits.
    Json scanDrive(const Drives::Target& target) {
        Scanner scanner(registry);
        scanner.home = home;
        scanner.target = target;
        Json result = scanApps(scanner);
        checkShape(result);
        return result;
    }

    // The three keys; every item has an id that is its first path, a known category and a size, and
    // every path it names is registered.
    void checkShape(const Json& result) {
        // The result has exactly the three keys items, count and usageReliable.
        ASSERT_EQ(result.size(), 3u) << result.dump();
        ASSERT_TRUE(result.at("items").is_array());
        EXPECT_TRUE(result.at("count").is_number_integer());
        EXPECT_TRUE(result.at("usageReliable").is_boolean());
        for (const auto& item : result["items"]) {
            ASSERT_TRUE(item.at("paths").is_array()) << item.dump();
            ASSERT_FALSE(item["paths"].empty()) << item.dump();
            // The removed app's group has an id of its own, so only other items are held to id
            // equal to first path.
            if (item.value("cat", "") != "orphan") { // a removed app's group goes by its name
                EXPECT_EQ(item.at("id"), item["paths"][0]);
            }
            EXPECT_TRUE(item.at("mb").is_number());
            EXPECT_TRUE(item.at("name").is_string());
            // Every path an item names must be in the registry, since later actions are limited to
            // registered paths.
            for (const auto& p : item["paths"])
                EXPECT_TRUE(registry.hasPath(p.get<std::string>())) << p;
        }
    }

    // Returns a pointer into `result`; it is valid only while that Json lives.
    static const Json* find(const Json& result, const std::string& id) {
        for (const auto& item : result["items"])
            if (item["id"] == id)
                return &item;
        return nullptr;
    }

    // Ids in the order the scan listed them, so the expectations below also check the order.
    static std::vector<std::string> ids(const Json& result, const std::string& cat = {}) {
        std::vector<std::string> out;
        for (const auto& item : result["items"])
            if (cat.empty() || item["cat"] == cat)
                out.push_back(item["id"].get<std::string>());
        return out;
    }

    // "(none)" stands for a missing key, matching the expected strings in the tables below.
    static std::string str(const Json& item, const char* key) {
        return item.contains(key) ? item[key].get<std::string>() : "(none)";
    }

    // keychain and workspace are kept across installs; `metadata` is swapped for a fresh index in
    // the usage table test.
    std::string root, home, apps, userApps;
    std::shared_ptr<platform::fake::FakeKeychain> keychain = std::make_shared<platform::fake::FakeKeychain>();
    std::shared_ptr<IconWorkspace> workspace = std::make_shared<IconWorkspace>();
    std::shared_ptr<platform::fake::FakeMetadataIndex> metadata =
        std::make_shared<platform::fake::FakeMetadataIndex>();
    Registry registry;
};

// A record with a last-used date and a use count of 3, optionally with an added date.
Usage used(double lastDaysAgo, std::optional<double> addedDaysAgo = std::nullopt) {
    Usage u;
    u.lastUsed = daysAgo(lastDaysAgo);
    u.useCount = 3;
    if (addedDaysAgo)
        u.dateAdded = daysAgo(*addedDaysAgo);
    return u;
}

// A record with no last-used date, only an added date when one is given.
Usage neverOpened(std::optional<double> addedDaysAgo) {
    Usage u;
    if (addedDaysAgo)
        u.dateAdded = daysAgo(*addedDaysAgo);
    return u;
}

// ---- the name key ----

TEST(AppKey, LowerCasesAndKeepsOnlyLettersAndDigits) {
    // Letters and digits of any script are kept in lower case and everything else is dropped,
    // including an invalid byte; the name is composed first, so "Cafe" plus a combining accent
    // keys like "Café".
    const std::pair<std::string, std::string> cases[] = {
        {"Google Chrome", "googlechrome"},
        {"Notebook-2.4.1", "notebook241"},
        {"a.b_c (x86)", "abcx86"},
        {"Café Ünïcode", "café\u00fcn\u00efcode"},
        {"Cafe\u0301", "caf\u00e9"}, // composed first, so the accent is kept with its letter
        {"日本語 App", "日本語app"},
        {"½ Price", "½price"},
        {"-_.  ", ""},
        {"Bad\xff"
         "Byte",
         "badbyte"},
    };
    for (const auto& [name, key] : cases)
        EXPECT_EQ(apps::key(name), key) << name;
}

// ---- listing ----

TEST_F(AppsTest, ListsTheBundlesOfBothAppFoldersAndOneLevelDown) {
    // Of these, only Notebook, Disk Helper, Plain and Sketchpad are listed: Safari and Larkspin
    // are left out, and so are the hidden folder's app, the app inside a package, the app two
    // levels down and the linked app.
    bundle(apps + "/Notebook.app", "com.example.Notebook");
    bundle(apps + "/Utilities/Disk Helper.app", "com.example.DiskHelper");
    bundle(apps + "/Safari.app", "com.apple.Safari");
    bundle(apps + "/Larkspin.app", "com.larkspin.app");
    bundle(apps + "/.Hidden/Secret.app", "com.example.Secret");
    bundle(apps + "/Tools.bundle/Inner.app", "com.example.Inner");   // inside a package, not a folder
    bundle(apps + "/Utilities/Deeper/Deep.app", "com.example.Deep"); // two levels down
    bundle(root + "/elsewhere/Linked.app", "com.example.Linked");
    fs::create_symlink(root + "/elsewhere/Linked.app", apps + "/Linked.app");
    bundle(userApps + "/Sketchpad.app", "com.example.Sketchpad");
    bundle(userApps + "/Plain.app", "");
    fs::remove(userApps + "/Plain.app/Contents/Info.plist"); // no Info.plist: listed by its name

    Json result = scan();
    // Listed per app folder, system folder first, and by path within each.
    EXPECT_EQ(ids(result),
              (std::vector<std::string>{apps + "/Notebook.app", apps + "/Utilities/Disk Helper.app",
                                        userApps + "/Plain.app", userApps + "/Sketchpad.app"}));
    const Json& helper = *find(result, apps + "/Utilities/Disk Helper.app");
    EXPECT_EQ(helper["name"], "Disk Helper");
    EXPECT_EQ(helper["bid"], "com.example.DiskHelper");
    EXPECT_EQ(helper["cat"], "app");
    // The size is the bundle's allocated bytes as a decimal megabyte figure.
    EXPECT_EQ(helper["mb"], text::decimalMB(measured(apps + "/Utilities/Disk Helper.app")));
    EXPECT_EQ(helper["icon"], "data:image/png;base64,UE5HNjQ="); // "PNG64"
    EXPECT_FALSE(find(result, userApps + "/Plain.app")->contains("bid"));
    // None of these apps adds to count.
    EXPECT_EQ(result["count"], 0);
}

TEST_F(AppsTest, AScanThroughTheScannerSkipsExcludedAppsAndInstallers) {
    // The exclusion matches the user's app despite the different letter case and the "~" form; the
    // excluded dmg is left out as well.
    ASSERT_TRUE(Store::saveSettings({{"excl", {"~/Applications/SKETCHPAD.app", "~/Downloads/Old.dmg"}}}));
    bundle(apps + "/Notebook.app", "com.example.Notebook");
    bundle(userApps + "/Sketchpad.app", "com.example.Sketchpad");
    file(home + "/Downloads/Old.dmg", kBlock, 90);
    file(home + "/Downloads/Sketchpad-2.dmg", kBlock, 90);

    Scanner scanner(registry);
    // The full scanner run wraps the section's result under the "apps" key and applies the
    // settings' exclusions.
    Json out = scanner.run({"apps"}, std::nullopt);
    ASSERT_TRUE(out.contains("apps"));
    checkShape(out["apps"]);
    EXPECT_EQ(ids(out["apps"]),
              (std::vector<std::string>{apps + "/Notebook.app", home + "/Downloads/Sketchpad-2.dmg"}));
    EXPECT_FALSE(registry.hasPath(userApps + "/Sketchpad.app"));
    // The excluded app is still installed, so its installer is one that is no longer needed.
    EXPECT_EQ(find(out["apps"], home + "/Downloads/Sketchpad-2.dmg")->at("tag"), "Installed");
}

// ---- usage ----

TEST_F(AppsTest, UsageFlagsAppsOnlyWhenTheIndexRecordsEnoughOfThem) {
    // tag, lastUsed and meta are the expected texts, "(none)" where the key must be absent.
    struct App {
        std::string name;
        std::optional<Usage> usage;
        std::string tag, lastUsed; // "(none)" when absent
        std::string meta;
    };
    auto lastOpened = [](double days) { return "Last opened " + text::monthText(daysAgo(days)); };
    auto installed = [](double days) { return "Installed " + text::dateText(daysAgo(days)); };
    // At the limit, 182.4 days, an app is tagged "6 months"; half a day less and it is not.
    const double unused = 6 * 30.4;
    struct Case {
        const char* what;
        bool reliable;
        std::vector<App> apps;
    };
    // usageReliable is true only when the share of dated apps is more than 0.3: 1 of 3 is, 3 of 10
    // is not; when false, no app gets a tag or meta, though a dated app still shows when it was
    // last opened.
    const Case cases[] = {
        {"reliable: 5 of 9 apps carry a last-used date",
         true,
         {
             {"Recent", used(3, 400), "(none)", "(none)", lastOpened(3)},
             {"Stale", used(400), "13 months", "old", lastOpened(400)},
             {"AtTheLimit", used(unused), "6 months", "old", lastOpened(unused)},
             {"JustInside", used(unused - 0.5), "(none)", "(none)", lastOpened(unused - 0.5)},
             {"TenDays", neverOpened(10), "(none)", "(none)", "(none)"},
             {"TwentyDays", neverOpened(20), "Never opened", "never", installed(20)},
             {"NoDates", neverOpened(std::nullopt), "Never opened", "never", "Never opened"},
             {"NoRecord", std::nullopt, "Never opened", "never", "Never opened"},
             {"CountedOnly",
              [] {
                  Usage u;
                  u.useCount = 4;
                  return u;
              }(),
              "(none)", "(none)", "(none)"},
         }},
        {"unreliable: 1 of 4 apps carries a date",
         false,
         {
             {"Stale", used(400), "(none)", "(none)", lastOpened(400)},
             {"TwentyDays", neverOpened(20), "(none)", "(none)", "(none)"},
             {"NoRecord", std::nullopt, "(none)", "(none)", "(none)"},
             {"Other", neverOpened(300), "(none)", "(none)", "(none)"},
         }},
        {"unreliable: exactly 3 of 10 is not more than 0.3",
         false,
         {
             {"A", used(400), "(none)", "(none)", lastOpened(400)},
             {"B", used(400), "(none)", "(none)", lastOpened(400)},
             {"C", used(400), "(none)", "(none)", lastOpened(400)},
             {"D", neverOpened(30), "(none)", "(none)", "(none)"},
             {"E", neverOpened(30), "(none)", "(none)", "(none)"},
             {"F", neverOpened(30), "(none)", "(none)", "(none)"},
             {"G", neverOpened(30), "(none)", "(none)", "(none)"},
             {"H", neverOpened(30), "(none)", "(none)", "(none)"},
             {"I", neverOpened(30), "(none)", "(none)", "(none)"},
             {"J", neverOpened(30), "(none)", "(none)", "(none)"},
         }},
        {"reliable: 1 of 3 is more than 0.3",
         true,
         {
             {"Stale", used(400), "13 months", "old", lastOpened(400)},
             {"TwentyDays", neverOpened(20), "Never opened", "never", installed(20)},
             {"TenDays", neverOpened(10), "(none)", "(none)", "(none)"},
         }},
    };
    // Each case starts from an empty app folder and a fresh index, so no bundle or usage record of
    // an earlier case leaks into it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(apps);
        metadata = std::make_shared<platform::fake::FakeMetadataIndex>();
        installMac();
        for (const auto& app : c.apps) {
            std::string path = apps + "/" + app.name + ".app";
            bundle(path, "com.example." + app.name);
            if (app.usage)
                metadata->set(path, *app.usage);
        }
        Json result = scan();
        EXPECT_EQ(result["usageReliable"], c.reliable);
        ASSERT_EQ(result["items"].size(), c.apps.size());
        for (const auto& app : c.apps) {
            SCOPED_TRACE(app.name);
            const Json* item = find(result, apps + "/" + app.name + ".app");
            ASSERT_NE(item, nullptr);
            EXPECT_EQ(str(*item, "tag"), app.tag);
            EXPECT_EQ(str(*item, "lastUsed"), app.lastUsed);
            EXPECT_EQ(str(*item, "meta"), app.meta);
        }
    }
}

TEST_F(AppsTest, TheUnusedLimitFollowsTheSettingAndOneMonthIsSingular) {
    bundle(apps + "/Month.app", "com.example.Month");
    bundle(apps + "/Fortnight.app", "com.example.Fortnight");
    metadata->set(apps + "/Month.app", used(31));
    metadata->set(apps + "/Fortnight.app", used(14));
    // With a 30.4-day limit, 31 days is 1.02 months and gives the singular "1 month"; 14 days is
    // under the limit and gives no tag.
    Json result = scan(30, 30.4);
    EXPECT_EQ(str(*find(result, apps + "/Month.app"), "tag"), "1 month");
    EXPECT_EQ(str(*find(result, apps + "/Fortnight.app"), "tag"), "(none)");
}

TEST_F(AppsTest, WithoutAWorkingIndexNothingIsFlagged) {
    bundle(apps + "/Stale.app", "com.example.Stale");
    bundle(apps + "/Never.app", "com.example.Never");
    metadata->set(apps + "/Stale.app", used(400));
    metadata->set(apps + "/Never.app", neverOpened(100));
    // Two ways of lacking a working index: a fake that reports itself unavailable, and the linux
    // profile's index installed under Mac places.
    for (bool noIndex : {false, true}) {
        SCOPED_TRACE(noIndex ? "the linux profile's index" : "an index that says it is not working");
        if (noIndex) {
            auto places = platform::placesFor(platform::Profile::Mac, home);
            places.appFolders = {apps, userApps};
            install(std::move(places), std::make_shared<platform::linux_os::NoMetadataIndex>());
        } else {
            metadata->setAvailable(false);
        }
        Json result = scan();
        EXPECT_EQ(result["usageReliable"], false);
        ASSERT_EQ(result["items"].size(), 2u);
        for (const auto& item : result["items"]) {
            EXPECT_FALSE(item.contains("tag")) << item.dump();
            EXPECT_FALSE(item.contains("lastUsed")) << item.dump();
            EXPECT_FALSE(item.contains("meta")) << item.dump();
        }
    }
}

// ---- installers ----

TEST_F(AppsTest, MacOSInstallersInTheSystemAppFolderAreNotNeeded) {
    // Only installers in the system app folder, including its Utilities level, become "Not needed"
    // installers; the one in the user's folder stays an app.
    bundle(apps + "/Install macOS Sonoma.app", "com.apple.InstallAssistant.macOSSonoma");
    bundle(apps + "/Utilities/Install macOS Ventura.app", "com.apple.InstallAssistant.macOSVentura");
    bundle(userApps + "/Install macOS Monterey.app", "com.apple.InstallAssistant.macOSMonterey");
    bundle(apps + "/Stale.app", "com.example.Stale");
    metadata->set(apps + "/Stale.app", used(400));
    // Installers never opened do not count against the share of apps with dates.
    Json result = scan();
    const Json& sonoma = *find(result, apps + "/Install macOS Sonoma.app");
    EXPECT_EQ(sonoma["cat"], "inst");
    EXPECT_EQ(sonoma["name"], "Install macOS Sonoma");
    EXPECT_EQ(sonoma["tag"], "Not needed");
    // The meta names the folder that holds the installer, not the installer's own path.
    EXPECT_EQ(sonoma["meta"], apps + " \u00b7 only needed to reinstall macOS");
    EXPECT_FALSE(sonoma.contains("lastUsed"));
    EXPECT_EQ(find(result, apps + "/Utilities/Install macOS Ventura.app")->at("meta"),
              apps + "/Utilities \u00b7 only needed to reinstall macOS");
    // In the user's own app folder it is just an app.
    EXPECT_EQ(find(result, userApps + "/Install macOS Monterey.app")->at("cat"), "app");
    EXPECT_EQ(result["count"], 2);
    // Stale is dated, Monterey is not: 1 of 2. Counting the two installers as well would make it 1 of 4.
    EXPECT_EQ(result["usageReliable"], true);
    EXPECT_EQ(str(*find(result, apps + "/Stale.app"), "tag"), "13 months");
}

TEST_F(AppsTest, DownloadedInstallersOlderThanTheLimitAreInstalledOrOld) {
    bundle(apps + "/Notebook.app", "com.example.Notebook");
    bundle(userApps + "/Sketchpad.app", "com.example.Sketchpad");
    // Its key "nb" has two characters, too short to match, so NBTool.xip is "Old" rather than
    // "Installed".
    bundle(apps + "/NB.app", "com.example.NB"); // a key of 2 characters never matches
    bundle(apps + "/Install macOS Sonoma.app", "com.apple.InstallAssistant.macOSSonoma");
    const std::string dl = home + "/Downloads", desk = home + "/Desktop", docs = home + "/Documents";
    // With a 30-day limit: Notebook's dmg at 45 days is listed and tagged "Installed", OldTool at
    // 200 days is "Old" with 200 / 30.4 ≈ 6.6 shown as "6 months", and Fresh at 29 days is too
    // new; the pdf, the hidden file, the nested one and the link are not listed.
    file(dl + "/Notebook-2.4.1.dmg", 3 * kBlock, 45);
    file(dl + "/OldTool-1.0.pkg", 2 * kBlock, 200);
    file(dl + "/Fresh-3.0.dmg", kBlock, 29);
    file(dl + "/report.pdf", kBlock, 200);
    file(dl + "/.Hidden-1.0.dmg", kBlock, 200);
    file(dl + "/Sub/Nested-1.0.dmg", kBlock, 200); // only the folder's own entries count
    fs::create_symlink(dl + "/OldTool-1.0.pkg", dl + "/Link.dmg");
    age(dl + "/Link.dmg", 200);
    // A package folder with an uppercase extension counts as an installer; its folders are aged
    // too so the installer as a whole is 40 days old.
    file(desk + "/Sketch Pad Setup.MPKG/Contents/Archive.pax", kBlock, 40); // a package folder
    age(desk + "/Sketch Pad Setup.MPKG/Contents", 40);
    age(desk + "/Sketch Pad Setup.MPKG", 40);
    file(docs + "/NBTool.xip", kBlock, 40);
    file(docs + "/InstallMacOSSonoma.pkg", kBlock, 40); // the macOS installer is no app it belongs to

    Json result = scan(30);
    // The macOS installer in the app folder comes first, then the downloaded installers by folder:
    // Downloads, Desktop, Documents.
    EXPECT_EQ(ids(result, "inst"),
              (std::vector<std::string>{apps + "/Install macOS Sonoma.app", dl + "/Notebook-2.4.1.dmg",
                                        dl + "/OldTool-1.0.pkg", desk + "/Sketch Pad Setup.MPKG",
                                        docs + "/InstallMacOSSonoma.pkg", docs + "/NBTool.xip"}));
    struct Row {
        std::string path, name, meta, tag;
    };
    const Row rows[] = {
        {dl + "/Notebook-2.4.1.dmg", "Notebook-2.4.1.dmg", "~/Downloads \u00b7 downloaded 45 days ago",
         "Installed"},
        {dl + "/OldTool-1.0.pkg", "OldTool-1.0.pkg", "~/Downloads \u00b7 downloaded 6 months ago", "Old"},
        {desk + "/Sketch Pad Setup.MPKG", "Sketch Pad Setup.MPKG", "~/Desktop \u00b7 downloaded 40 days ago",
         "Installed"},
        {docs + "/NBTool.xip", "NBTool.xip", "~/Documents \u00b7 downloaded 40 days ago", "Old"},
        {docs + "/InstallMacOSSonoma.pkg", "InstallMacOSSonoma.pkg",
         "~/Documents \u00b7 downloaded 40 days ago", "Old"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const Json& item = *find(result, row.path);
        EXPECT_EQ(item["name"], row.name);
        EXPECT_EQ(item["meta"], row.meta);
        EXPECT_EQ(item["tag"], row.tag);
        // An installer's size is its allocated bytes, and it carries no bundle id.
        EXPECT_EQ(item["mb"], text::decimalMB(measured(row.path)));
        EXPECT_FALSE(item.contains("bid"));
    }
    // Only the macOS installer is "Not needed".
    EXPECT_EQ(result["count"], 1);

    // A longer limit leaves the 45-day-old one out.
    Json longer = scan(60);
    EXPECT_EQ(find(longer, dl + "/Notebook-2.4.1.dmg"), nullptr);
    EXPECT_NE(find(longer, dl + "/OldTool-1.0.pkg"), nullptr);
}

// ---- app caches ----

TEST_F(AppsTest, AnAppsCachesBecomeAnItemFrom300MillionBytes) {
    const std::string lib = home + "/Library";
    const std::string chrome = lib + "/Caches/Google/Chrome";
    const std::string slack1 = lib + "/Application Support/Slack/Cache";
    const std::string slack2 = lib + "/Application Support/Slack/Service Worker/CacheStorage";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::int64_t>> folders;
        bool chromeInstalled;
        std::vector<std::string> expected; // the paths of the one item, or none
    };
    // 250,003,456 and 299,999,232 bytes stay under 300,000,000; 300,003,328 reaches it; each of
    // Slack's folders is 150,003,712 bytes, 300,007,424 together, while one folder alone at
    // 299,966,464 falls short.
    const Case cases[] = {
        {"250 MB of Chrome cache", {{chrome, 250'003'456}}, true, {}},
        {"Chrome's cache one block short", {{chrome, below(kCacheThreshold)}}, true, {}},
        {"Chrome's cache at the threshold", {{chrome, atLeast(kCacheThreshold)}}, true, {chrome}},
        {"Chrome not installed", {{chrome, atLeast(kCacheThreshold)}}, false, {}},
        {"Slack's two folders together",
         {{slack1, atLeast(kCacheThreshold / 2)}, {slack2, atLeast(kCacheThreshold / 2)}},
         true,
         {slack1, slack2}},
        {"one of Slack's folders alone", {{slack2, below(kCacheThreshold) - 8 * kBlock}}, true, {}},
    };
    // Slack stays installed for every case; only Chrome's bundle and the Library folder change
    // between cases.
    bundle(apps + "/Slack.app", "com.tinyspeck.slackmacgap");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(lib);
        fs::remove_all(apps + "/Google Chrome.app");
        if (c.chromeInstalled)
            bundle(apps + "/Google Chrome.app", "com.google.Chrome");
        std::int64_t total = 0;
        for (const auto& [path, bytes] : c.folders) {
            // folder makes each cache folder measure exactly its bytes, so their sum is the size
            // the item must report.
            folder(path, bytes);
            total += bytes;
        }
        Json result = scan();
        auto caches = ids(result, "cache");
        if (c.expected.empty()) {
            EXPECT_TRUE(caches.empty()) << result.dump();
            continue;
        }
        ASSERT_EQ(caches.size(), 1u);
        const Json& item = *find(result, c.expected.front());
        // An app's cache folders become one item whose paths are the folders in order, named and
        // iconed after the installed app.
        EXPECT_EQ(item["paths"].get<std::vector<std::string>>(), c.expected);
        EXPECT_EQ(item["mb"], text::decimalMB(total));
        EXPECT_EQ(item["meta"], "Cache only \u00b7 the app stays installed");
        EXPECT_EQ(item["tag"], "Cache");
        bool isChrome = c.expected.front() == chrome;
        EXPECT_EQ(item["name"], isChrome ? "Google Chrome" : "Slack");
        EXPECT_EQ(item["bid"], isChrome ? "com.google.Chrome" : "com.tinyspeck.slackmacgap");
        EXPECT_EQ(item["icon"], "data:image/png;base64,UE5HNjQ=");
    }
    fs::remove_all(lib);
}

// ---- leftovers of removed apps ----

// A stand-in for the metadata query tool: the index works (it finds the file manager) and knows no
// other app.
void writeMdfind(const std::string& path) {
    // The script answers only a query that mentions the file manager's identifier; every other
    // query prints nothing and succeeds.
    std::ofstream(path)
        << "#!/bin/sh\ncase \"$1\" in *com.apple.finder*) echo /System/Finder.app;; esac\nexit 0\n";
    ::chmod(path.c_str(), 0755);
}

// Both support folders are 90 days old; only the one whose identifier matches no installed app
// becomes a leftover, after the apps, with a lowercased id.
TEST_F(AppsTest, LeftoversOfRemovedAppsComeLastAndInstalledAppsKeepTheirs) {
    writeMdfind(root + "/mdfind");
    Uninstall::resetForTesting(Uninstall::Tools{root + "/mdfind", std::chrono::seconds(5)});
    bundle(apps + "/Notebook.app", "org.sample.Notebook");
    const std::string support = home + "/Library/Application Support";
    folder(support + "/org.sample.Notebook", atLeast(2'000'000)); // the installed app's own
    folder(support + "/net.gone.Tool", atLeast(2'000'000));       // an app no longer here
    for (const auto& p : {support + "/org.sample.Notebook", support + "/net.gone.Tool"}) {
        age(p + "/data", 90);
        age(p, 90);
    }
    Json result = scan();
    auto all = ids(result);
    ASSERT_EQ(all.size(), 2u) << result.dump();
    EXPECT_EQ(all[0], apps + "/Notebook.app");
    const Json& orphan = result["items"][1];
    EXPECT_EQ(orphan["cat"], "orphan");
    EXPECT_EQ(orphan["id"], "orphan:net.gone.tool");
    EXPECT_EQ(orphan["paths"], Json::array({support + "/net.gone.Tool"}));
    EXPECT_TRUE(registry.hasPath(support + "/net.gone.Tool"));
    for (const auto& item : result["items"])
        for (const auto& p : item["paths"])
            EXPECT_NE(p, support + "/org.sample.Notebook");
}

// ---- cancelling ----

TEST_F(AppsTest, ACancelStopsTheScanBetweenApps) {
    // The cancel is made from the first progress report, so no second app is reported.
    for (const char* name : {"A", "B", "C"})
        bundle(apps + "/" + std::string(name) + ".app", std::string("com.example.") + name);
    Scanner scanner(registry);
    scanner.home = home;
    std::vector<std::string> labels;
    scanner.onProgress = [&](double, const std::string& label) {
        labels.push_back(label);
        if (label == apps + "/A.app")
            scanner.cancel();
    };
    // Cancelling makes scanApps throw Cancelled rather than return a partial result.
    EXPECT_THROW(scanApps(scanner), Cancelled);
    EXPECT_EQ(labels, std::vector<std::string>{apps + "/A.app"});
    // The app being reported when the cancel came was not registered.
    EXPECT_FALSE(registry.hasPath(apps + "/A.app"));
}

// ---- on the linux profile ----

TEST_F(AppsTest, TheLinuxProfileHasNoAppBundles) {
    // Under the linux profile, desktop entry files in the app folders are not app bundles, so the
    // section is empty.
    auto places = platform::placesFor(platform::Profile::Linux, home);
    const std::string desktop = home + "/.local/share/applications";
    places.appFolders = {root + "/usr/share/applications", desktop};
    install(std::move(places), std::make_shared<platform::linux_os::NoMetadataIndex>());
    // The comma expression makes the folder first and then yields the file's path for the stream.
    std::ofstream((fs::create_directories(desktop), desktop + "/editor.desktop")) << "[Desktop Entry]\n";
    Json result = scan();
    EXPECT_EQ(result, (Json{{"items", Json::array()}, {"count", 0}, {"usageReliable", false}}));
}

// ---- a drive as the target ----

TEST_F(AppsTest, ADriveScanListsItsAppsAndTheInstallersOfAppsOnThisMac) {
    // On a drive, its own apps are listed except hidden and excluded ones; installers are listed
    // only when their app is installed on this Mac, whatever their age, and only down to the
    // fourth folder level, outside system folders.
    bundle(userApps + "/Sketchpad.app", "com.example.Sketchpad");
    bundle(apps + "/Notebook.app", "com.example.Notebook");
    const std::string drive = root + "/Volumes/Stick";
    bundle(drive + "/Tinker.app", "com.example.Tinker");
    bundle(drive + "/Old Apps/Sketchpad.app", "com.example.Sketchpad");
    bundle(drive + "/.Hidden/Ghost.app", "com.example.Ghost");
    bundle(drive + "/Old Apps/Excluded.app", "com.example.Excluded");
    metadata->set(drive + "/Old Apps/Sketchpad.app", used(30));
    file(drive + "/Installers/Sketchpad-1.0.DMG", 2 * kBlock);
    file(drive + "/Installers/Other-1.0.pkg", kBlock, 400);
    file(drive + "/Installers/.Notebook-1.0.dmg", kBlock);
    // Folders down to the fourth level below the drive are entered, deeper ones are not.
    file(drive + "/a/b/c/d/Notebook-2.0.dmg", kBlock);
    file(drive + "/a/b/c/d/e/Notebook-3.0.dmg", kBlock);
    file(drive + "/.Spotlight-V100/Notebook-4.0.dmg", kBlock); // a system folder

    ASSERT_TRUE(Store::saveSettings({{"excl", {drive + "/Old Apps/Excluded.app"}}}));
    // The last field marks the target read-only; the read-only test below sets it to true.
    Drives::Target target{"dabc", "Stick", drive, "drive", false};
    Scanner scanner(registry);
    std::vector<std::pair<double, std::string>> progress;
    scanner.onProgress = [&](double f, const std::string& label) { progress.emplace_back(f, label); };
    Json out = scanner.run({"apps"}, target);
    ASSERT_TRUE(out.contains("apps")) << out.dump();
    const Json& result = out["apps"];
    checkShape(result);

    EXPECT_EQ(ids(result), (std::vector<std::string>{drive + "/Old Apps/Sketchpad.app", drive + "/Tinker.app",
                                                     drive + "/Installers/Sketchpad-1.0.DMG",
                                                     drive + "/a/b/c/d/Notebook-2.0.dmg"}));
    // The drive's two installers make the count 2; the drive gives no reliable usage.
    EXPECT_EQ(result["count"], 2);
    EXPECT_EQ(result["usageReliable"], false);
    const Json& tinker = *find(result, drive + "/Tinker.app");
    EXPECT_EQ(tinker["cat"], "drive");
    EXPECT_EQ(tinker["name"], "Tinker");
    // With no usage record the meta says so; the dated Sketchpad on the drive shows its month
    // instead.
    EXPECT_EQ(tinker["meta"], "On Stick \u00b7 no record of it being opened");
    EXPECT_EQ(tinker["tag"], "On Stick");
    EXPECT_EQ(tinker["mb"], text::decimalMB(measured(drive + "/Tinker.app")));
    EXPECT_EQ(tinker["icon"], "data:image/png;base64,UE5HNjQ=");
    EXPECT_EQ(find(result, drive + "/Old Apps/Sketchpad.app")->at("meta"),
              "On Stick \u00b7 last opened " + text::monthText(daysAgo(30)));
    const Json& installer = *find(result, drive + "/Installers/Sketchpad-1.0.DMG");
    EXPECT_EQ(installer["cat"], "inst");
    EXPECT_EQ(installer["name"], "Sketchpad-1.0.DMG");
    EXPECT_EQ(installer["meta"], "On Stick \u00b7 Sketchpad is already installed on this Mac");
    EXPECT_EQ(installer["tag"], "Installed");
    EXPECT_EQ(installer["mb"], text::decimalMB(2 * kBlock));
    EXPECT_EQ(find(result, drive + "/a/b/c/d/Notebook-2.0.dmg")->at("meta"),
              "On Stick \u00b7 Notebook is already installed on this Mac");

    // Progress: the apps within the first 0.6, the walk from 0.7, never backwards.
    ASSERT_FALSE(progress.empty());
    // Progress fractions never go backwards.
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_LE(progress[i - 1].first, progress[i].first) << progress[i].second;
}

TEST_F(AppsTest, AReadOnlyDriveOrAFolderGivesNothing) {
    const std::string drive = root + "/Volumes/Camera";
    bundle(drive + "/Tinker.app", "com.example.Tinker");
    // A read-only drive and a folder target both give an empty section and register nothing.
    const Drives::Target targets[] = {{"dcam", "Camera", drive, "drive", true},
                                      {"fcam", "Camera", drive, "folder", false}};
    for (const auto& target : targets) {
        Json result = scanDrive(target);
        EXPECT_EQ(result, (Json{{"items", Json::array()}, {"count", 0}, {"usageReliable", false}}));
    }
    EXPECT_FALSE(registry.hasPath(drive + "/Tinker.app"));
}

} // namespace
