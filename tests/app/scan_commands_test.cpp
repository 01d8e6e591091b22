// scan and cancel through the bridge, and the storage history they feed. The home is a temporary
// folder on the linux profile with no application folders, so the tree walks nothing else.
#include "app/commands.hpp"
#include "app_world.hpp"
#include "base/clock.hpp"
#include "scan/drives.hpp"
#include "scan/scanner.hpp"
#include "store/store.hpp"

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

using namespace larkspin;
using namespace std::chrono_literals;
using larkspin::testing::BridgeTest;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDisappeared = "The drive or folder disappeared during the scan, so it stopped. "
                                          "Nothing was changed. Connect it again and scan once more.";

void allocate(const std::string& path, off_t bytes) {
    fs::create_directories(fs::path(path).parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, bytes), 0);
    ::close(fd);
}

class ScanCommandsTest : public BridgeTest {
  protected:
    void SetUp() override {
        BridgeTest::SetUp();
        platform::Platform p = platform::current();
        p.places = platform::placesFor(platform::Profile::Linux, home);
        // Everything the XDG variables could point elsewhere stays inside the temporary home.
        p.places.dataDir = home + "/.local/share/larkspin";
        p.places.trashDir = home + "/.local/share/Trash/files";
        p.places.trashInfoDir = home + "/.local/share/Trash/info";
        p.places.cacheDir = home + "/.cache";
        p.places.tempDir = p.places.tempArea = "";
        p.places.launchAgentsDir = home + "/.config/systemd/user";
        p.places.appFolders = {};
        platform::install(p);
        Drives::resetForTesting();
    }
    void TearDown() override {
        Drives::resetForTesting();
        BridgeTest::TearDown();
    }

    larkspin::testing::Recorder::Answer send(const std::string& cmd, Json args = Json::object()) {
        auto answer = request(nextId++, cmd, std::move(args));
        EXPECT_TRUE(answer) << cmd;
        return answer ? *answer : larkspin::testing::Recorder::Answer{0, false, nullptr};
    }

    std::vector<std::string> sectionEvents() {
        loop->runPending();
        std::vector<std::string> names;
        for (const auto& [name, payload] : recorder.events)
            if (name == "section")
                names.push_back(payload["name"].get<std::string>());
        return names;
    }

    long long nextId = 1;
};

TEST_F(ScanCommandsTest, TwoOrMoreSectionsAreSentAsTheyFinishAndLeftOutOfTheReply) {
    allocate(home + "/Stuff/film.mkv", 60'000'000);
    auto a = send("scan", {{"sections", Json::array({"junk", "nonsense", "tree", "junk"})}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["sent"], Json::array({"tree", "junk"}));
    EXPECT_FALSE(a.value.contains("tree"));
    EXPECT_FALSE(a.value.contains("junk"));
    EXPECT_TRUE(a.value["volume"].is_object());
    EXPECT_EQ(sectionEvents(), (std::vector<std::string>{"tree", "junk"}));
    for (const auto& [name, payload] : recorder.events) {
        if (name == "section" && payload["name"] == "tree") {
            EXPECT_EQ(payload["data"]["roots"], Json::array({home}));
        }
    }
    EXPECT_TRUE(recorder.allOnMain);
}

TEST_F(ScanCommandsTest, ASingleSectionComesInTheReply) {
    auto a = send("scan", {{"sections", Json::array({"tree"})}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["sent"], Json::array());
    EXPECT_EQ(a.value["tree"]["roots"], Json::array({home}));
    EXPECT_TRUE(sectionEvents().empty());
    // The section callback is gone after the run: a scan without the bridge sends no event.
    bridge->scanner().run({"tree", "junk"}, std::nullopt);
    EXPECT_TRUE(sectionEvents().empty());
}

TEST_F(ScanCommandsTest, APickedFolderIsScannedForItsTreeOnly) {
    const std::string folder = home + "/Projects";
    fs::create_directories(folder);
    auto picked = Drives::choose(folder);
    ASSERT_TRUE(picked.target);
    auto a =
        send("scan", {{"sections", Json::array({"junk", "tree", "boost"})}, {"target", picked.target->id}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["sent"], Json::array());
    EXPECT_FALSE(a.value.contains("junk"));
    EXPECT_EQ(a.value["tree"]["roots"], Json::array({folder}));
    EXPECT_EQ(a.value["where"]["id"], picked.target->id);
    EXPECT_TRUE(sectionEvents().empty());
}

TEST_F(ScanCommandsTest, UnknownTargetsFail) {
    for (const char* id : {"f0123456789abcdef", "d0123456789abcdef", "x", "../etc"}) {
        auto a = send("scan", {{"sections", Json::array({"tree"})}, {"target", id}});
        EXPECT_FALSE(a.ok) << id;
        EXPECT_EQ(a.value, "That drive or folder isn't available any more. It may have been disconnected. "
                           "Choose it again from the menu.")
            << id;
    }
}

TEST_F(ScanCommandsTest, CancelledAndVanishedScansFailWithTheirMessages) {
    const std::string folder = home + "/Projects";
    fs::create_directories(folder);
    auto picked = Drives::choose(folder);
    ASSERT_TRUE(picked.target);
    Scanner& scanner = bridge->scanner();

    scanner.setSection("tree", [](Scanner& s) -> std::optional<Json> {
        s.cancel();
        s.checkCancelled();
        return Json::object();
    });
    auto cancelled = send("scan", {{"sections", Json::array({"tree"})}});
    EXPECT_FALSE(cancelled.ok);
    EXPECT_EQ(cancelled.value, "cancelled");

    scanner.setSection("tree", [&](Scanner&) -> std::optional<Json> {
        fs::rename(folder, home + "/Elsewhere");
        return Json::object();
    });
    auto gone = send("scan", {{"sections", Json::array({"tree"})}, {"target", picked.target->id}});
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.value, kDisappeared);
}

TEST_F(ScanCommandsTest, CancelAnswersAtOnce) {
    auto a = send("cancel");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, true);
    // It is not remembered for the next scan.
    EXPECT_TRUE(send("scan", {{"sections", Json::array({"tree"})}}).ok);
}

TEST_F(ScanCommandsTest, AWholeHomeTreeRecordsItsLargestFolders) {
    allocate(home + "/Stuff/film.mkv", 60'000'000);
    allocate(home + "/Music/album.flac", 6'000'000);
    allocate(home + "/Music/Live/set.flac", 6'000'000);
    allocate(home + "/tiny/a", 4096);
    ASSERT_TRUE(send("scan", {{"sections", Json::array({"tree"})}}).ok);
    Json history = Store::history("storage.json");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["folders"], (Json{{"~/Stuff", 60.0}, {"~/Music", 12.0}}));

    // A picked folder's tree is not the disk's: the volume is recorded, its folders are not.
    auto picked = Drives::choose(home + "/Music");
    ASSERT_TRUE(picked.target);
    ASSERT_TRUE(send("scan", {{"sections", Json::array({"tree"})}, {"target", picked.target->id}}).ok);
    history = Store::history("storage.json");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["folders"], (Json{{"~/Stuff", 60.0}, {"~/Music", 12.0}}));
}

// ---- the storage history ----

class StorageHistoryTest : public larkspin::testing::AppTest {
  protected:
    Json volume(double free, double used, double total) {
        return Json{{"free", free}, {"used", used}, {"total", total}, {"purgeable", 0.0}, {"name", "Root"}};
    }
    static long long seconds() {
        return std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
    }
    clock::Manual manual;
};

TEST_F(StorageHistoryTest, AReadingWithinTwelveHoursReplacesTheLastOne) {
    commands::recordStorage(volume(100, 400, 500), Json{{"~/A", 1.0}});
    long long first = seconds();
    manual.advance(12h - 1s);
    commands::recordStorage(Json{{"free", 90.0}, {"total", 999.0}});
    Json history = Store::history("storage.json");
    ASSERT_EQ(history.size(), 1u);
    // t and total stay; free is replaced, used (missing now) is removed; folders stay when none are given.
    EXPECT_EQ(history[0],
              (Json{{"t", first}, {"free", 90.0}, {"total", 500.0}, {"folders", {{"~/A", 1.0}}}}));

    commands::recordStorage(volume(80, 420, 500), Json{{"~/B", 2.0}});
    history = Store::history("storage.json");
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["folders"], (Json{{"~/B", 2.0}}));
    EXPECT_EQ(history[0]["used"], 420.0);
}

TEST_F(StorageHistoryTest, TwelveHoursLaterANewEntryIsAdded) {
    commands::recordStorage(volume(100, 400, 500));
    manual.advance(12h);
    commands::recordStorage(Json::object());
    Json history = Store::history("storage.json");
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1], (Json{{"t", seconds()}, {"free", 0.0}, {"used", 0.0}, {"total", 0.0}}));
    EXPECT_FALSE(history[0].contains("folders"));
}

TEST_F(StorageHistoryTest, AtMostFourHundredEntriesAreKept) {
    Json list = Json::array();
    for (int i = 0; i < 400; ++i)
        list.push_back({{"t", i}, {"free", 1.0}});
    ASSERT_TRUE(Store::write("storage.json", list));
    commands::recordStorage(volume(7, 8, 15));
    Json history = Store::history("storage.json");
    ASSERT_EQ(history.size(), 400u);
    EXPECT_EQ(history[0]["t"], 1);
    EXPECT_EQ(history[399]["free"], 7.0);
}

} // namespace
