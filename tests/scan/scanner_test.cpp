// The scan engine against small trees in a temporary home: the run loop (order, weights, cancellation,
// a vanishing target), the disk-usage walk (thresholds, levels, links, packages, one thread or several)
// and the measuring helpers. Sizes are allocated bytes, so expectations are computed from what the file
// system reports for each item (st_blocks), never from file lengths.
#include "app/bridge.hpp"
#include "store/registry.hpp"
#include "base/clock.hpp"
#include "platform/fake/fake_keychain.hpp"
#include "platform/services.hpp"
#include "scan/scanner.hpp"
#include "store/integrity.hpp"
#include "store/store.hpp"
#include "store/vault.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace larkspin;
namespace fs = std::filesystem;

namespace {

// A workspace whose icons are fixed bytes, so the data URL can be checked.
class IconWorkspace final : public platform::Workspace {
  public:
    // The navigation and app overrides answer fixed values so the class satisfies the interface;
    // the tests only look at what iconPNG answers and records.
    bool openURL(const std::string&) override { return true; }
    bool openFile(const std::string&) override { return true; }
    bool reveal(const std::string&) override { return true; }
    std::vector<RunningApp> runningApps() override { return {}; }
    bool launchApp(const std::string&) override { return true; }
    bool askToQuit(int) override { return true; }
    // Each request is recorded as "path@size" in call order, so a test can check exactly which
    // icons were asked for. Any path containing "no-icon" gets no image; every other path gets the
    // same five fixed bytes.
    std::optional<std::string> iconPNG(const std::string& path, int size) override {
        asked.push_back(path + "@" + std::to_string(size));
        if (path.find("no-icon") != std::string::npos)
            return std::nullopt;
        // The length is given because the bytes include a zero byte, and building the string from
        // the literal alone would stop there.
        return std::string("PNG\x00\x01", 5);
    }
    std::optional<std::string> appName(const std::string&) override { return std::nullopt; }
    std::optional<std::string> accentHex() override { return std::nullopt; }
    std::string computerName() override { return "Test"; }
    // Filled by iconPNG across the whole test, because the fixture keeps one workspace through
    // every install.
    std::vector<std::string> asked;
};

// lstat is used so a link is measured by its own blocks, never its target's. st_blocks counts
// 512-byte units: 8 blocks give 4,096 bytes. A missing path answers 0.
std::int64_t allocatedOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

// What du counts: the allocated blocks of every item below and including path, links left out, and a
// file with several names (hard links) once.
std::int64_t duBytes(const std::string& path) {
    // Starts from the path's own blocks and adds each entry below. The error_code form with
    // skip_permission_denied keeps an unreadable folder from throwing, so it adds only its own
    // blocks, as du does.
    std::int64_t total = allocatedOf(path);
    std::set<std::pair<dev_t, ino_t>> seen;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped entirely, their own blocks included, and never followed, so a link to
        // a folder cannot count that folder twice.
        if (it->is_symlink())
            continue;
        struct stat st {};
        // Only non-folders with more than one name go through the set. The first name reached
        // inserts (dev, ino) and is counted; every later name finds emplace returning false and
        // adds nothing.
        if (::lstat(it->path().c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_nlink > 1 &&
            !seen.emplace(st.st_dev, st.st_ino).second)
            continue;
        total += allocatedOf(it->path().string());
    }
    return total;
}

// A file with `bytes` reserved on disk (not sparse); answers its allocated size.
std::int64_t makeFile(const std::string& path, std::int64_t bytes) {
    // posix_fallocate reserves real blocks, so the file is not sparse and its size on disk is
    // known. The answer is the allocated size, which can exceed the request: 1,700,000 bytes on
    // 4,096-byte blocks take 416 blocks, or 1,703,936 bytes.
    fs::create_directories(fs::path(path).parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void; the early return below stands in for it.
    EXPECT_GE(fd, 0) << path;
    if (fd < 0)
        return 0;
    if (bytes > 0) {
        EXPECT_EQ(::posix_fallocate(fd, 0, bytes), 0) << path;
    }
    ::close(fd);
    return allocatedOf(path);
}

// A failed ASSERT here returns only from writeText, not from the calling test, so the test goes on
// and reports the failure at its end.
void writeText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// Rows are arrays whose first element is the path. The search is linear and answers a pointer into
// rows, valid while rows is unchanged, or null when no row has the path.
const Json* findRow(const Json& rows, const std::string& path) {
    for (const auto& row : rows)
        if (row[0] == path)
            return &row;
    return nullptr;
}

// Turns bytes into megabytes of 1,000,000 with one decimal, the form the expectations compare rows
// and totals in. 60,002,304 gives 600.02304, rounded to 600, then 60.0; 5,050,000 gives 50.5,
// rounded away from zero to 51, then 5.1.
double mb(std::int64_t bytes) {
    return std::round(static_cast<double>(bytes) / 100'000.0) / 10.0;
}

class ScannerTest : public ::testing::Test {
  protected:
    // mkdtemp fills in the X's in place through data(), so pattern holds the real folder name
    // afterwards.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "larkspin-scanner-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        home = root + "/home";
        fs::create_directories(home);
        install(platform::Profile::Linux, {});
    }

    // Both stores are reset after each test so no state crosses into the next one.
    void TearDown() override {
        Integrity::resetForTesting();
        Vault::resetForTesting();
        std::error_code ignored;
        // Adds the owner's rights back on the root before removing it; errors are ignored so
        // teardown itself never fails.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root, ignored);
    }

    // The linux profile with the given application folders (never the system's), or the mac profile.
    void install(platform::Profile profile, std::vector<std::string> appFolders) {
        // placesFor gives the profile's defaults; the linux overrides move everything into the
        // temporary home. Each install resets Integrity and Vault, and hands over the same
        // keychain and workspace objects, so a reinstall keeps their recorded state.
        platform::Platform p;
        p.places = platform::placesFor(profile, home);
        if (profile == platform::Profile::Linux) {
            // Everything the XDG variables could point elsewhere stays inside the temporary home.
            p.places.dataDir = home + "/.local/share/larkspin";
            p.places.trashDir = home + "/.local/share/Trash/files";
            p.places.trashInfoDir = home + "/.local/share/Trash/info";
            p.places.cacheDir = home + "/.cache";
            p.places.tempDir = p.places.tempArea = "";
            p.places.launchAgentsDir = home + "/.config/systemd/user";
        }
        p.places.appFolders = std::move(appFolders);
        p.services.keychain = keychain;
        p.services.workspace = workspace;
        platform::install(p);
        Integrity::resetForTesting();
        Vault::resetForTesting();
    }

    // A scanner whose sections are the given names, each reporting its own progress at 0, ½ and 1 and
    // returning its name.
    void recordingBodies(Scanner& s, std::vector<std::string>& ran) {
        // Each body appends its name to ran, reports 0, ½ and 1 with its name as the label, and
        // returns its name. name is captured by value because the loop variable changes; ran is
        // captured by reference and must outlive every run of s.
        for (auto name : Scanner::sectionOrder) {
            s.setSection(name, [&ran, name](Scanner& self) -> std::optional<Json> {
                ran.emplace_back(name);
                for (double f : {0.0, 0.5, 1.0})
                    self.sectionProgress(f, std::string(name));
                return Json(std::string(name));
            });
        }
    }

    // The total returned by walk goes into last; the remaining arguments are passed as they stand.
    Json walk(Scanner& s, const std::string& path) {
        Json rows = Json::array();
        last = s.walk(path, rows, 0, 1);
        return rows;
    }

    std::string root, home;
    std::shared_ptr<platform::fake::FakeKeychain> keychain = std::make_shared<platform::fake::FakeKeychain>();
    std::shared_ptr<IconWorkspace> workspace = std::make_shared<IconWorkspace>();
    Registry registry;
    std::int64_t last = 0;
};

// ---- the run loop ----

TEST_F(ScannerTest, SectionsRunInTheirFixedOrderWhateverTheRequestSays) {
    // The request lists the sections out of order, with an unknown name; the test expects the
    // fixed sectionOrder, the unknown name dropped, no "where" without a target, and the volume
    // and access fields present always.
    Scanner s(registry);
    std::vector<std::string> ran, delivered;
    recordingBodies(s, ran);
    s.onSection = [&](const std::string& name, const Json& value) {
        delivered.push_back(name);
        EXPECT_EQ(value, Json(name));
    };
    Json out = s.run({"org", "boost", "nonsense", "dup", "tree", "junk", "apps"}, std::nullopt);
    const std::vector<std::string> order = {"tree", "junk", "apps", "boost", "dup", "org"};
    EXPECT_EQ(ran, order);
    EXPECT_EQ(delivered, order);
    for (const auto& name : order)
        EXPECT_EQ(out[name], Json(name));
    EXPECT_FALSE(out.contains("nonsense"));
    EXPECT_FALSE(out.contains("where"));
    EXPECT_TRUE(out["volume"].is_object());
    EXPECT_TRUE(out["fullDiskAccess"].is_boolean());
}

// Traced: junk runs first over 0 to 1.2 of 1.6, so its ½ lands at 0.6/1.6 = 0.375 and its end at
// 0.75; org then covers 0.75 to 1.0, so its ½ is 1.4/1.6 = 0.875. The final (1.0, "") comes after
// the last section.
TEST_F(ScannerTest, ProgressIsWeightedOverTheSectionsThatRun) {
    // org (0.4) and junk (1.2) weigh 1.6 together; the unknown name weighs nothing.
    Scanner s(registry);
    std::vector<std::string> ran;
    recordingBodies(s, ran);
    std::vector<std::pair<double, std::string>> seen;
    s.onProgress = [&](double f, const std::string& label) { seen.emplace_back(f, label); };
    s.run({"org", "junk", "unknown"}, std::nullopt);
    const std::vector<std::pair<double, std::string>> expected = {
        {0.0, "junk"},      {0.6 / 1.6, "junk"}, {1.2 / 1.6, "junk"},
        {1.2 / 1.6, "org"}, {1.4 / 1.6, "org"},  {1.0, "org"},
        {1.0, ""}};
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_NEAR(seen[i].first, expected[i].first, 1e-12) << i;
        EXPECT_EQ(seen[i].second, expected[i].second) << i;
    }
}

// Tree weighs 6.0 and org 0.4, 6.4 together: -3 is clamped to 0 and 7 to 1, giving 6.0/6.4 =
// 0.9375, never beyond tree's own share. The ASSERT guarantees two values before indexing.
TEST_F(ScannerTest, SectionProgressIsClampedToItsOwnShare) {
    Scanner s(registry);
    std::vector<double> seen;
    s.onProgress = [&](double f, const std::string&) { seen.push_back(f); };
    s.setSection("tree", [](Scanner& self) -> std::optional<Json> {
        self.sectionProgress(-3, "");
        self.sectionProgress(7, "");
        return std::nullopt;
    });
    s.run({"tree", "org"}, std::nullopt);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_DOUBLE_EQ(seen[0], 0.0);
    EXPECT_DOUBLE_EQ(seen[1], 6.0 / 6.4);
}

// With every listed section body set to null, nothing is delivered and the only progress is the
// closing 1.0.
TEST_F(ScannerTest, SectionsWithoutABodyKeepTheirPlaceAndReportNothing) {
    Scanner s(registry);
    for (const char* name : {"apps", "boost", "dup", "org"})
        s.setSection(name, nullptr);
    std::vector<std::string> delivered;
    s.onSection = [&](const std::string& name, const Json&) { delivered.push_back(name); };
    std::vector<double> seen;
    s.onProgress = [&](double f, const std::string&) { seen.push_back(f); };
    Json out = s.run({"apps", "boost", "dup", "org"}, std::nullopt);
    EXPECT_TRUE(delivered.empty());
    for (const char* name : {"apps", "boost", "dup", "org"})
        EXPECT_FALSE(out.contains(name)) << name;
    EXPECT_EQ(seen, std::vector<double>{1.0});
}

// 20,000 one-byte files spread over 100 folders of 200 each. The run is cancelled from inside the
// first labelled progress report; the test expects Cancelled thrown, no section delivered, and not
// one progress report after the cancel.
TEST_F(ScannerTest, CancelDuringTheWalkStopsAtTheNextCheckpoint) {
    for (unsigned threads : {1u, 2u}) {
        SCOPED_TRACE(threads);
        // Enough entries that the scan thread itself passes several checkpoints whichever way the
        // folders are shared out.
        for (int i = 0; i < 20'000; ++i)
            writeText(home + "/many/" + std::to_string(i % 100) + "/f" + std::to_string(i), "x");
        Scanner s(registry);
        s.walkOptions.threads = threads;
        bool delivered = false;
        int progressAfterCancel = 0;
        bool asked = false;
        s.onSection = [&](const std::string&, const Json&) { delivered = true; };
        s.onProgress = [&](double, const std::string& label) {
            // Counted before asked is set below, so the report that cancels is not counted against
            // the run.
            if (asked)
                ++progressAfterCancel;
            if (!label.empty() && !asked) {
                asked = true;
                s.cancel();
            }
        };
        EXPECT_THROW(s.run({"tree"}, std::nullopt), Cancelled);
        EXPECT_TRUE(asked);
        EXPECT_FALSE(delivered);
        EXPECT_EQ(progressAfterCancel, 0);
        // Removed so the next thread count builds and walks the same tree afresh.
        fs::remove_all(home + "/many");
    }
}

// Cancelling while tree is delivered lets junk, already queued, run its body but it is never
// delivered, and org never runs, as the expectations below state.
TEST_F(ScannerTest, CancelBetweenSectionsKeepsWhatWasDeliveredAndStopsAfterTheRunningSection) {
    Scanner s(registry);
    std::vector<std::string> ran, delivered;
    recordingBodies(s, ran);
    s.onSection = [&](const std::string& name, const Json&) {
        delivered.push_back(name);
        if (name == "tree")
            s.cancel();
    };
    EXPECT_THROW(s.run({"tree", "junk", "org"}, std::nullopt), Cancelled);
    EXPECT_EQ(ran, (std::vector<std::string>{"tree", "junk"}));
    EXPECT_EQ(delivered, std::vector<std::string>{"tree"});
}

// Two cancels before the run: the run clears the flag, finishes normally, and leaves
// checkCancelled quiet.
TEST_F(ScannerTest, ACancelBeforeTheRunIsForgotten) {
    Scanner s(registry);
    s.cancel();
    s.cancel();
    EXPECT_TRUE(s.cancelled());
    Json out = s.run({"tree"}, std::nullopt);
    EXPECT_TRUE(out.contains("tree"));
    EXPECT_FALSE(s.cancelled());
    EXPECT_NO_THROW(s.checkCancelled());
}

// The folder is renamed away as soon as tree is delivered, so the check before junk finds the
// target gone; only tree's result reaches onSection.
TEST_F(ScannerTest, ATargetThatDisappearsBetweenSectionsEndsTheRun) {
    const std::string folder = home + "/Pictures";
    writeText(folder + "/a.jpg", "jpeg");
    Drives::Target target{"f0123456789abcdef", "Pictures", folder, "folder", false};
    Scanner s(registry);
    std::vector<std::string> delivered;
    s.onSection = [&](const std::string& name, const Json&) {
        delivered.push_back(name);
        if (name == "tree")
            fs::rename(folder, home + "/Moved");
    };
    EXPECT_THROW(s.run({"tree", "junk"}, target), TargetGone);
    EXPECT_EQ(delivered, std::vector<std::string>{"tree"});
}

// The target's last field is true here and comes back as readOnly in "where". Only the target is a
// root, so nothing from the rest of the home appears, and scanned equals the target's own du
// total.
TEST_F(ScannerTest, ATargetIsWalkedAloneAndDescribedInTheResult) {
    const std::string folder = home + "/Pictures";
    std::int64_t big = makeFile(folder + "/raw/big.raw", 60'000'000);
    writeText(home + "/elsewhere.txt", "not in the target");
    Drives::Target target{"f0123456789abcdef", "Pictures", folder, "folder", true};
    Scanner s(registry);
    Json out = s.run({"tree"}, target);
    EXPECT_EQ(out["where"],
              (Json{{"id", target.id}, {"name", "Pictures"}, {"kind", "folder"}, {"readOnly", true}}));
    const Json& tree = out["tree"];
    EXPECT_EQ(tree["roots"], Json::array({folder}));
    EXPECT_EQ(tree["home"], home);
    EXPECT_EQ(tree["target"]["path"], folder);
    EXPECT_EQ(tree["target"]["kind"], "folder");
    for (const char* key : {"total", "used"})
        EXPECT_TRUE(tree["target"][key].is_number()) << key;
    EXPECT_EQ(tree["scanned"], mb(duBytes(folder)));
    ASSERT_NE(findRow(tree["rows"], folder + "/raw/big.raw"), nullptr);
    EXPECT_EQ((*findRow(tree["rows"], folder + "/raw/big.raw"))[1], mb(big));
    EXPECT_EQ(findRow(tree["rows"], home), nullptr);
}

// Traced: olderThan 0 becomes 1 day; dupMin -5 becomes 1, read as 1,000,000 bytes; unusedMonths 0
// becomes 1 month of 30.4 days; installersOlder -30 becomes 1.0 day. The second save shows the
// same scales: 4 gives 4,000,000 bytes and 2 months 60.8 days.
TEST_F(ScannerTest, SettingsOfZeroOrBelowActAsOne) {
    ASSERT_TRUE(Store::saveSettings(
        {{"olderThan", 0}, {"dupMin", -5}, {"unusedMonths", 0}, {"installersOlder", -30}}));
    Scanner s(registry);
    // An empty section list still reads the settings, which is all this test needs from run.
    s.run({}, std::nullopt);
    EXPECT_EQ(s.olderThanDays, 1);
    EXPECT_EQ(s.dupMinBytes, 1'000'000);
    EXPECT_DOUBLE_EQ(s.unusedDays, 30.4);
    EXPECT_DOUBLE_EQ(s.installerDays, 1.0);

    ASSERT_TRUE(Store::saveSettings(
        {{"olderThan", 10}, {"dupMin", 4}, {"unusedMonths", 2}, {"installersOlder", 60}}));
    s.run({}, std::nullopt);
    EXPECT_EQ(s.olderThanDays, 10);
    EXPECT_EQ(s.dupMinBytes, 4'000'000);
    EXPECT_DOUBLE_EQ(s.unusedDays, 60.8);
    EXPECT_DOUBLE_EQ(s.installerDays, 60.0);
}

// The 99 set beforehand is overwritten by the run, which shows the defaults are applied at each
// run, not only at construction: 3 days, 1,000,000 bytes, 6 × 30.4 days and 30 days.
TEST_F(ScannerTest, WithoutSettingsTheDefaultsApply) {
    Scanner s(registry);
    s.olderThanDays = 99;
    s.run({}, std::nullopt);
    EXPECT_EQ(s.olderThanDays, 3);
    EXPECT_EQ(s.dupMinBytes, 1'000'000);
    EXPECT_DOUBLE_EQ(s.unusedDays, 6 * 30.4);
    EXPECT_DOUBLE_EQ(s.installerDays, 30.0);
    EXPECT_EQ(s.home, home);
}

// ---- the tree section ----

TEST_F(ScannerTest, TreeRowsAreRegisteredAndTheRootsAreTheHomeAndTheAppFolders) {
    // Three application folders: one outside the home, one inside it, and one that does not exist.
    // The expected roots show the missing one dropped and the inside one covered by the home. Rows
    // are [path, megabytes, kind], and every row's path must be registered.
    const std::string apps = root + "/apps", appsInHome = home + "/.local/share/applications";
    fs::create_directories(apps);
    fs::create_directories(appsInHome);
    install(platform::Profile::Linux, {apps, appsInHome, root + "/missing"});
    makeFile(home + "/Videos/film.mkv", 60'000'000);
    makeFile(apps + "/tool/data.bin", 6'000'000);
    Scanner s(registry);
    Json tree = s.run({"tree"}, std::nullopt)["tree"];
    // The application folder inside the home is walked with the home, not twice.
    EXPECT_EQ(tree["roots"], Json::array({home, apps}));
    EXPECT_EQ(tree["scanned"], mb(duBytes(home) + duBytes(apps)));
    ASSERT_GE(tree["rows"].size(), 4u);
    for (const auto& row : tree["rows"]) {
        ASSERT_EQ(row.size(), 3u);
        EXPECT_TRUE(registry.hasPath(row[0].get<std::string>())) << row;
    }
    EXPECT_NE(findRow(tree["rows"], home + "/Videos/film.mkv"), nullptr);
    EXPECT_NE(findRow(tree["rows"], apps + "/tool"), nullptr);
    // The apps root row carries kind 1, the kind folders get elsewhere in these tests; files get 0
    // and packages 2.
    EXPECT_EQ(*findRow(tree["rows"], apps), Json::array({apps, mb(duBytes(apps)), 1}));
    EXPECT_FALSE(registry.hasPath(home + "/not-a-row"));
}

// The second folder's name holds a byte that is not valid UTF-8. Only that folder's rows must be
// missing; the section must still convert to JSON rather than turning into null.
TEST_F(ScannerTest, ANameThatIsNotUtf8LeavesOnlyItsOwnRowsOut) {
    makeFile(home + "/Videos/film.mkv", 60'000'000);
    makeFile(home + "/Fotos M\xE4rz/big.raw", 60'000'000);
    Scanner s(registry);
    Json tree = s.run({"tree"}, std::nullopt)["tree"];
    EXPECT_NE(findRow(tree["rows"], home + "/Videos/film.mkv"), nullptr);
    EXPECT_EQ(findRow(tree["rows"], home + "/Fotos M\xE4rz"), nullptr);
    // The section still crosses the channel whole.
    EXPECT_NE(Bridge::json(Json{{"v", tree}}), R"({"v":null})");
}

TEST_F(ScannerTest, TheMacProfileWalksTheHomeWhenNoSharedPlaceExists) {
    install(platform::Profile::Mac, {});
    // Skipped on a machine that has these folders, so the test never walks system places.
    if (fs::exists("/Applications") || fs::exists("/Library") || fs::exists("/Users/Shared"))
        GTEST_SKIP() << "this machine has Mac folders; the test never walks system folders";
    Scanner s(registry);
    Json tree = s.run({"tree"}, std::nullopt)["tree"];
    EXPECT_EQ(tree["roots"], Json::array({home}));
}

// Folders at level 3 counting the home as level 0. The sum assumes 4,096-byte allocation; the two
// ASSERTs check it, so a different block size fails loudly instead of testing the wrong side of
// the line.
TEST_F(ScannerTest, FolderRowsStartAtFiveMillionAllocatedBytes) {
    // Two folders at level 3, one block either side of the threshold: a folder's size is its own
    // blocks and its file's.
    for (bool over : {false, true}) {
        const std::string folder = home + (over ? "/a/b/over" : "/a/b/under");
        fs::create_directories(folder);
        std::int64_t own = allocatedOf(folder);
        // Rounds the room left under 5,000,000 up to whole blocks. Traced with own = 4,096:
        // 4,995,904 rounds up to 4,997,120, so "over" totals 5,001,216 and "under", one block
        // less, totals 4,997,120.
        std::int64_t fileBytes = (5'000'000 - own + 4095) / 4096 * 4096 - (over ? 0 : 4096);
        makeFile(folder + "/data", fileBytes);
        std::int64_t total = duBytes(folder);
        ASSERT_EQ(total >= 5'000'000, over) << total;
        ASSERT_GT(total, 5'000'000 - 8192);
    }
    Scanner s(registry);
    Json rows = walk(s, home);
    EXPECT_EQ(findRow(rows, home + "/a/b/under"), nullptr);
    ASSERT_NE(findRow(rows, home + "/a/b/over"), nullptr);
    EXPECT_EQ(*findRow(rows, home + "/a/b/over"),
              Json::array({home + "/a/b/over", mb(duBytes(home + "/a/b/over")), 1}));
}

// kind 0 is a file, 1 a folder, 2 a package, as the rows elsewhere show. Folders need 5,000,000
// bytes and stop after level 6, packages need the same and stop after 7, files need 50,000,000 and
// stop after 7; any size beyond the level limit is dropped.
TEST_F(ScannerTest, RowThresholdsAtTheirExactBytesAndLevels) {
    struct Case {
        int kind, level;
        std::int64_t bytes;
        bool kept;
    };
    const Case cases[] = {
        {1, 3, 4'999'999, false},   {1, 3, 5'000'000, true},  {1, 6, 5'000'000, true},
        {1, 7, 900'000'000, false}, {2, 7, 5'000'000, true},  {2, 7, 4'999'999, false},
        {2, 8, 900'000'000, false}, {0, 7, 50'000'000, true}, {0, 7, 49'999'999, false},
        {0, 8, 60'000'000, false},  {0, 1, 60'000'000, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Scanner::keepsRow(c.kind, c.level, c.bytes), c.kept)
            << c.kind << " " << c.level << " " << c.bytes;
}

// six is at level 6 and its file at level 7, so both get rows; the level 8 file and the level 7
// folder get none despite 60 MB. last still counts everything below the home.
TEST_F(ScannerTest, BigFilesGetRowsDownToLevelSevenAndFoldersDownToLevelSix) {
    const std::string six = home + "/1/2/3/4/5/6", seven = six + "/7";
    std::int64_t big = makeFile(six + "/at-seven.bin", 60'000'000);
    makeFile(seven + "/at-eight.bin", 60'000'000);
    Scanner s(registry);
    Json rows = walk(s, home);
    EXPECT_EQ(*findRow(rows, six + "/at-seven.bin"), Json::array({six + "/at-seven.bin", mb(big), 0}));
    EXPECT_EQ(findRow(rows, seven + "/at-eight.bin"), nullptr);
    EXPECT_EQ(findRow(rows, seven), nullptr); // a folder at level 7
    EXPECT_EQ(*findRow(rows, six), Json::array({six, mb(duBytes(six)), 1}));
    EXPECT_EQ(last, duBytes(home));
    // The root's row comes last.
    EXPECT_EQ(rows.back(), Json::array({home, mb(duBytes(home)), 1}));
}

// Editor.app is one row of kind 2 with its whole size and no rows inside it. Notes.APP stays under
// 5 MB and Deep.bundle sits at level 8, so neither gets a row, yet both packages' sizes are
// cached.
TEST_F(ScannerTest, PackagesAreMeasuredWholeAndNeverEntered) {
    const std::string app = home + "/Apps/Editor.app", deep = home + "/1/2/3/4/5/6/7/Deep.bundle";
    makeFile(app + "/Contents/Resources/huge.bin", 60'000'000);
    makeFile(home + "/Apps/Notes.APP/Contents/tiny", 4096);
    makeFile(deep + "/Contents/data", 6'000'000);
    Scanner s(registry);
    Json rows = walk(s, home);
    EXPECT_EQ(*findRow(rows, app), Json::array({app, mb(duBytes(app)), 2}));
    EXPECT_EQ(findRow(rows, app + "/Contents/Resources/huge.bin"), nullptr);
    EXPECT_EQ(findRow(rows, home + "/Apps/Notes.APP"), nullptr); // under 5 MB
    EXPECT_EQ(findRow(rows, deep), nullptr);                     // level 8
    EXPECT_EQ(s.cachedSize(app), duBytes(app));
    EXPECT_EQ(s.cachedSize(home + "/Apps/Notes.APP"), duBytes(home + "/Apps/Notes.APP"));
    EXPECT_EQ(last, duBytes(home));
}

// The accepted names end in a known suffix after a non-empty stem, whatever the case; a bare
// suffix, a name without a dot, a suffix followed by more text and a longer extension are refused.
// measuredWhole accepts the system path but not the same path under a user's home.
TEST_F(ScannerTest, PackageNames) {
    for (const char* name : {"Editor.app", "Notes.APP", "Sketch.bundle", "Qt.framework", "x.plugin", "d.kext",
                             "Photos Library.photoslibrary", "Build.xcarchive", "Doc.rtfd"})
        EXPECT_TRUE(Scanner::isPackageName(name)) << name;
    for (const char* name : {".app", "app", "Editor.app.old", "my.application", "notes.txt"})
        EXPECT_FALSE(Scanner::isPackageName(name)) << name;
    EXPECT_TRUE(Scanner::measuredWhole("/Library/Developer/CoreSimulator/Volumes", "Volumes"));
    EXPECT_FALSE(Scanner::measuredWhole("/Users/ann/Library/Developer/CoreSimulator/Volumes", "Volumes"));
}

// A link to a folder and a link to a file both point at 60 MB outside. last staying under
// 1,000,000 shows neither target counted, and only the home's row is kept.
TEST_F(ScannerTest, LinksCountNothingAndAreNeverFollowed) {
    const std::string outside = root + "/outside";
    makeFile(outside + "/big.bin", 60'000'000);
    fs::create_directories(home + "/docs");
    fs::create_directory_symlink(outside, home + "/docs/link-to-big");
    fs::create_symlink(outside + "/big.bin", home + "/file-link");
    Scanner s(registry);
    Json rows = walk(s, home);
    EXPECT_EQ(last, duBytes(home));
    EXPECT_LT(last, 1'000'000);
    EXPECT_EQ(rows, Json::array({Json::array({home, mb(duBytes(home)), 1})}));
    EXPECT_EQ(s.sizeOf(home + "/docs/link-to-big"), 0);
    EXPECT_EQ(s.sizeOf(home + "/file-link"), 0);
    EXPECT_EQ(s.sizeOf(outside), duBytes(outside));
}

// The locked folder gets no permissions at all. They are given back at the end so TearDown can
// remove it.
TEST_F(ScannerTest, HiddenItemsAndUnreadableFoldersCountAsDuCountsThem) {
    makeFile(home + "/.hidden/cache.bin", 200'000);
    writeText(home + "/.profile", "export X=1");
    makeFile(home + "/locked/secret.bin", 100'000);
    fs::permissions(home + "/locked", fs::perms::none);
    Scanner s(registry);
    walk(s, home);
    // Without permission the locked folder counts its own blocks only, as du counts it (as root it
    // counts whole, again as du does).
    EXPECT_EQ(last, duBytes(home));
    fs::permissions(home + "/locked", fs::perms::owner_all);
}

// The tree of this test has folders at every level, big files and packages in several of them, and
// folders whose totals cross the row threshold only through their subfolders.
void buildVariedTree(const std::string& base) {
    // 4 × 5 × 6 = 120 leaf folders at level 3. big.bin lands where a + b + c is 0 or 11, four
    // folders, at level 7; Tool.app only passes 5,000,000 when c is 3 or more; mid.bin and small
    // keep the folders themselves under the line.
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 5; ++b)
            for (int c = 0; c < 6; ++c) {
                std::string folder =
                    base + "/a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" + std::to_string(c);
                makeFile(folder + "/small", 4096 * (1 + (a + b + c) % 5));
                if ((a + b + c) % 11 == 0)
                    makeFile(folder + "/d/e/f/big.bin", 50'000'000 + 4096 * a);
                if ((a * b + c) % 5 == 0)
                    makeFile(folder + "/Tool.app/Contents/bin", 1'300'000 * (c + 1));
                if ((a + c) % 3 == 0)
                    makeFile(folder + "/mid.bin", 1'700'000);
            }
    // Files with several names, in subtrees that other threads may walk: a big file with a name in each
    // top folder, one with a second name inside a package, and one with two names in one folder.
    makeFile(base + "/a0/b1/c1/linked.bin", 52'000'000);
    // One inode with four names, one in each top folder, so with several threads the name reached
    // first may sit in any of them.
    for (const char* other : {"/a1/b2/linked.bin", "/a2/b0/c3/d/linked.bin", "/a3/linked.bin"}) {
        fs::create_directories(fs::path(base + other).parent_path());
        fs::create_hard_link(base + "/a0/b1/c1/linked.bin", base + other);
    }
    makeFile(base + "/a2/b3/c4/shared.bin", 7'000'000);
    fs::create_directories(base + "/a1/b1/c0/Viewer.app/Contents");
    fs::create_hard_link(base + "/a2/b3/c4/shared.bin", base + "/a1/b1/c0/Viewer.app/Contents/shared.bin");
    makeFile(base + "/a3/b4/twice.bin", 6'000'000);
    fs::create_hard_link(base + "/a3/b4/twice.bin", base + "/a3/b4/twice again.bin");
    // A link back to a0: followed, it would loop or count a0 twice; both duBytes and the walk must
    // skip it.
    fs::create_directory_symlink(base + "/a0", base + "/a1/loop");
}

// One thread is the reference. Each other setting must give the same rows in the same order, the
// same total and the same cached size for every real folder.
TEST_F(ScannerTest, WalkingOnSeveralThreadsGivesTheRowsAndSizesOfOneThread) {
    buildVariedTree(home);
    Scanner one(registry);
    one.walkOptions.threads = 1;
    Json rowsOne = walk(one, home);
    std::int64_t bytesOne = last;
    EXPECT_EQ(bytesOne, duBytes(home));
    ASSERT_GT(rowsOne.size(), 20u);

    for (unsigned threads : {2u, 3u}) {
        for (bool everyFolder : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + (everyFolder ? " every folder" : ""));
            Scanner many(registry);
            // Aggregate order: thread count, then the everyFolder switch.
            many.walkOptions = {threads, everyFolder};
            Json rowsMany = walk(many, home);
            EXPECT_EQ(last, bytesOne);
            EXPECT_EQ(rowsMany, rowsOne);
            std::error_code ec;
            // The error_code form keeps a failing entry from throwing; links are skipped so
            // a1/loop is not followed.
            for (auto it = fs::recursive_directory_iterator(home, ec);
                 it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (!it->is_directory() || it->is_symlink())
                    continue;
                std::string path = it->path().string();
                EXPECT_EQ(many.cachedSize(path), one.cachedSize(path)) << path;
            }
            EXPECT_EQ(many.cachedSize(home), bytesOne);
        }
    }
}

TEST_F(ScannerTest, AFileWithSeveralNamesCountsOnceAtTheFirstNameReached) {
    // Inside one root: the file's blocks count once, as du counts them, at whichever name the walk
    // reaches first; its other names add nothing to their folders. So does a name inside a package.
    struct Case {
        const char* what;
        // Only the first name is a real file; each other name is a hard link to it.
        std::vector<std::string> names; // below the home; the first is made, the rest are links to it
    };
    const Case cases[] = {
        {"two folders", {"/one/big.bin", "/two/big.bin"}},
        {"one folder", {"/one/big.bin", "/one/big copy.bin"}},
        {"three levels", {"/one/big.bin", "/two/x/big.bin", "/three/x/y/z/big.bin"}},
        {"a package and a folder", {"/one/big.bin", "/Apps/Editor.app/Contents/big.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::int64_t file = makeFile(home + c.names[0], 60'000'000);
        for (std::size_t i = 1; i < c.names.size(); ++i) {
            fs::create_directories(fs::path(home + c.names[i]).parent_path());
            fs::create_hard_link(home + c.names[0], home + c.names[i]);
        }
        for (unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(threads);
            Scanner s(registry);
            s.walkOptions = {threads, threads > 1};
            Json rows = walk(s, home);
            EXPECT_EQ(last, duBytes(home));
            // Exactly one name carries the file: its own row, or its package's.
            int carried = 0;
            for (const auto& name : c.names) {
                std::string path = home + name;
                auto app = path.find(".app/");
                // A name inside a package is judged by the package row: the substring keeps the
                // path through ".app", as in /Apps/Editor.app.
                const Json* row = findRow(rows, app == std::string::npos ? path : path.substr(0, app + 4));
                if (row && (*row)[1].get<double>() >= mb(file))
                    ++carried;
            }
            EXPECT_EQ(carried, 1);
            // The folders' sizes add up to the total.
            std::int64_t folders = 0;
            // Each top entry of the home here is a folder with a cached size; those sizes plus the
            // home's own blocks must give last exactly, so the shared file is counted in one
            // folder only.
            for (const auto& top : fs::directory_iterator(home))
                folders += *s.cachedSize(top.path().string());
            EXPECT_EQ(folders + allocatedOf(home), last);
        }
        // Measured on its own, the home holds the file once too.
        Scanner fresh(registry);
        EXPECT_EQ(fresh.sizeOf(home), duBytes(home));
        // Cleared so the next case starts from an empty home.
        for (const auto& top : {"/one", "/two", "/three", "/Apps"})
            fs::remove_all(home + top);
    }
}

// The app folder's row must be its du total less the file, since the home, walked first, already
// holds it. Passing twice shows the names counted in one run do not leak into the next.
TEST_F(ScannerTest, AFileWithNamesInTwoRootsCountsOnceInTheScan) {
    // The tree's roots are the home and the application folder; a file with a name in each counts in
    // the first root walked (the home), and again only once in the next run.
    const std::string apps = root + "/apps";
    install(platform::Profile::Linux, {apps});
    const std::int64_t file = makeFile(home + "/Downloads/tool.bin", 60'000'000);
    fs::create_directories(apps + "/tool");
    fs::create_hard_link(home + "/Downloads/tool.bin", apps + "/tool/tool.bin");
    Scanner s(registry);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        Json tree = s.run({"tree"}, std::nullopt)["tree"];
        const Json& rows = tree["rows"];
        const std::int64_t homeBytes = duBytes(home);
        const std::int64_t appsAlone = duBytes(apps); // what the app folder holds when walked on its own
        ASSERT_NE(findRow(rows, home), nullptr);
        ASSERT_NE(findRow(rows, apps), nullptr);
        EXPECT_EQ((*findRow(rows, home))[1], mb(homeBytes));
        EXPECT_EQ((*findRow(rows, apps))[1], mb(appsAlone - file));
        EXPECT_NE(findRow(rows, home + "/Downloads/tool.bin"), nullptr);
        EXPECT_EQ(findRow(rows, apps + "/tool/tool.bin"), nullptr);
        EXPECT_EQ(tree["scanned"], mb(homeBytes + appsAlone - file));
        // The tool folder holds only the second name, so its cached size is its own blocks.
        EXPECT_EQ(s.cachedSize(apps + "/tool"), allocatedOf(apps + "/tool"));
    }
}

// 300 nested folders named d, one file at the bottom; both thread counts and a fresh sizeOf must
// still agree with du.
TEST_F(ScannerTest, AFolderDeeperThanTheOpenFolderLimitIsStillWalked) {
    std::string deep = home;
    for (int i = 0; i < 300; ++i)
        deep += "/d";
    std::int64_t file = makeFile(deep + "/leaf.bin", 8192);
    ASSERT_GT(file, 0);
    for (unsigned threads : {1u, 2u}) {
        Scanner s(registry);
        s.walkOptions.threads = threads;
        walk(s, home);
        EXPECT_EQ(last, duBytes(home)) << threads;
        EXPECT_EQ(s.cachedSize(deep), duBytes(deep)) << threads;
        Scanner fresh(registry);
        EXPECT_EQ(fresh.sizeOf(home), duBytes(home)) << threads;
    }
}

// ---- helpers ----

TEST_F(ScannerTest, SizesAreCachedForTheRunAndMeasuredAgainInTheNext) {
    // The first sizeOf is cached: adding b does not change the answer until a run clears the cache
    // and the next sizeOf measures again. A missing path answers 0.
    makeFile(home + "/folder/a", 8192);
    Scanner s(registry);
    std::int64_t before = s.sizeOf(home + "/folder");
    EXPECT_EQ(before, duBytes(home + "/folder"));
    makeFile(home + "/folder/b", 8192);
    EXPECT_EQ(s.sizeOf(home + "/folder"), before);
    s.run({}, std::nullopt);
    EXPECT_EQ(s.cachedSize(home + "/folder"), std::nullopt);
    EXPECT_EQ(s.sizeOf(home + "/folder"), duBytes(home + "/folder"));
    EXPECT_EQ(s.sizeOf(home + "/folder/a"), allocatedOf(home + "/folder/a"));
    EXPECT_EQ(s.sizeOf(home + "/missing"), 0);
}

// Hidden names are left out and the rest sorted by bytes, so "C" comes before "a" and "a" before
// "a b"; a folder is listed like a file. A missing path or a file answers empty.
TEST_F(ScannerTest, ChildrenAreVisibleNamesInOrder) {
    for (const char* name : {"b", "a", ".hidden", "C", "a b"})
        writeText(home + "/list/" + name, "");
    fs::create_directories(home + "/list/dir");
    EXPECT_EQ(Scanner::children(home + "/list"),
              (std::vector<std::string>{home + "/list/C", home + "/list/a", home + "/list/a b",
                                        home + "/list/b", home + "/list/dir"}));
    EXPECT_TRUE(Scanner::children(home + "/missing").empty());
    EXPECT_TRUE(Scanner::children(home + "/list/a").empty());
}

// Times are set after the entries are written, since writing into a folder changes its own time;
// the folder's time is set last for the same reason. newestChange finds 2,000,000 below, while
// modified answers the folder's own 1,500,000.
TEST_F(ScannerTest, NewestChangeLooksBelowAndGivesUpAfterThreeThousandEntries) {
    auto setTime = [](const std::string& path, std::time_t when) {
        struct timespec times[2] = {{when, 0}, {when, 0}};
        // AT_SYMLINK_NOFOLLOW sets the time of the entry itself. The ASSERT returns only from this
        // lambda.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    const std::string folder = home + "/cache";
    writeText(folder + "/sub/newest", "");
    writeText(folder + "/old", "");
    setTime(folder + "/sub/newest", 2'000'000);
    setTime(folder + "/old", 1'000'000);
    setTime(folder + "/sub", 1'000'000);
    setTime(folder, 1'500'000);
    auto seconds = [](std::optional<text::TimePoint> t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
    };
    EXPECT_EQ(seconds(Scanner::newestChange(folder)), 2'000'000);
    EXPECT_EQ(seconds(Scanner::modified(folder)), 1'500'000);
    EXPECT_EQ(Scanner::modified(home + "/missing"), std::nullopt);

    clock::Manual manual;
    const std::string many = home + "/many";
    // 2,999 entries below: a date from the entries; 3,000: the current time.
    for (int i = 0; i < 2'998; ++i)
        writeText(many + "/f" + std::to_string(i), "");
    fs::create_directories(many + "/sub");
    for (const auto& entry : fs::directory_iterator(many))
        setTime(entry.path().string(), 1'000'000);
    setTime(many, 1'000'000);
    EXPECT_EQ(seconds(Scanner::newestChange(many)), 1'000'000);
    writeText(many + "/sub/one-more", "");
    setTime(many + "/sub/one-more", 1'000'000);
    EXPECT_EQ(Scanner::newestChange(many), clock::now());
}

// The settings saved before the run take no effect until it starts. "~/Also" matches the home's
// "also" folder in any case, and "Keep" matches only at a name boundary, so "Keeper" stays in.
TEST_F(ScannerTest, ExclusionsComeFromSettingsAtTheRunsStart) {
    ASSERT_TRUE(Store::saveSettings({{"excl", Json::array({home + "/Keep", "~/Also"})}}));
    Scanner s(registry);
    EXPECT_FALSE(s.excluded(home + "/Keep/x"));
    s.run({}, std::nullopt);
    EXPECT_TRUE(s.excluded(home + "/Keep"));
    EXPECT_TRUE(s.excluded(home + "/Keep/deeper/file"));
    EXPECT_TRUE(s.excluded(home + "/also/x")); // folded
    EXPECT_FALSE(s.excluded(home + "/Keeper"));
}

TEST_F(ScannerTest, VolumeFiguresAndName) {
    for (auto profile : {platform::Profile::Mac, platform::Profile::Linux}) {
        install(profile, {});
        Json v = Scanner::volumeInfo();
        for (const char* key : {"total", "free", "used", "purgeable"})
            ASSERT_TRUE(v[key].is_number()) << key;
        EXPECT_GT(v["total"].get<double>(), 0);
        // The figures come rounded to one decimal, so free and used can miss total by up to 0.1;
        // 0.11 leaves room for that.
        EXPECT_NEAR(v["free"].get<double>() + v["used"].get<double>(), v["total"].get<double>(), 0.11);
        EXPECT_EQ(v["purgeable"], 0.0);
        EXPECT_GT(Scanner::freeBytes(), 0);
        if (profile == platform::Profile::Mac)
            EXPECT_EQ(v["name"], "Macintosh HD");
        else
            EXPECT_FALSE(v["name"].get<std::string>().empty());
    }
}

// The fixed bytes come back as a fixed data URL; a path with no icon answers none, and both
// requests are recorded. With the services taken away, no icon is answered either.
TEST_F(ScannerTest, IconsBecomePngDataUrls) {
    EXPECT_EQ(Scanner::iconDataURL("/Applications/Editor.app", 64), "data:image/png;base64,UE5HAAE=");
    EXPECT_EQ(Scanner::iconDataURL("/Applications/no-icon.app", 64), std::nullopt);
    EXPECT_EQ(workspace->asked,
              (std::vector<std::string>{"/Applications/Editor.app@64", "/Applications/no-icon.app@64"}));
    platform::Platform bare = platform::current();
    bare.services = {};
    platform::install(bare);
    EXPECT_EQ(Scanner::iconDataURL("/Applications/Editor.app", 64), std::nullopt);
}

} // namespace
