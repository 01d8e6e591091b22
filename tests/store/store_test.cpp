/*
 * Tests Store's file layer in a temporary home. It covers where the data folder sits, how ensure
 * creates and re-tightens private folders, JSON writes that replace the whole file and read back,
 * raw writes with and without replacing, logs that roll over past a size limit, capped histories,
 * and exclusions taken from settings. The small helpers read, write, stat and list files directly,
 * so tests can check disk state without going through Store.
 */
#include "scan/guard.hpp"
#include "store/store.hpp"
#include "store/temp_home.hpp"

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace larkspin;

namespace {

std::string readText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

void writeText(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Returns 0 when stat fails, so a missing file never matches an expected mode. Keeping 07777 also
// catches setuid, setgid and sticky bits.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sorted so comparisons do not depend on the order readdir returns names.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") out.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// One fixture under several names, used only to group the tests by area.
class Store_ : public fixtures::TempHome {};
using StoreFiles = Store_;
using StoreLogs = Store_;
using StoreHistory = Store_;
using StoreExclusions = Store_;

TEST_F(StoreFiles, DataFolderFollowsThePlatform) {
    // The folder layout follows the Mac profile installed by the fixture.
    EXPECT_EQ(Store::dir(), home + "/Library/Application Support/Larkspin");
    EXPECT_EQ(Store::quarantineDir(), Store::dir() + "/Quarantine");
    EXPECT_EQ(Store::path("trash.log"), Store::dir() + "/trash.log");
}

TEST_F(StoreFiles, EnsureCreatesPrivateFoldersAndResetsPermissions) {
    Store::ensure();
    EXPECT_EQ(modeOf(Store::dir()), 0700u);
    EXPECT_EQ(modeOf(home + "/Library"), 0700u); // created on the way, so owner-only too
    // Loosening the folder to 0755 and calling ensure again restores 0700, so ensure also fixes
    // folders that already exist.
    ASSERT_EQ(::chmod(Store::dir().c_str(), 0755), 0);
    Store::ensure();
    EXPECT_EQ(modeOf(Store::dir()), 0700u);
}

// Keys are expected in sorted order at every level with two-space indenting, and the file must
// read back equal to the value.
TEST_F(StoreFiles, WriteIsPrettySortedPrivateAndReadsBack) {
    Json value{{"zeta", 1}, {"alpha", Json{{"y", true}, {"b", Json::array({1, "two"})}}}};
    ASSERT_TRUE(Store::write("state.json", value));
    std::string text = readText(Store::path("state.json"));
    EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\""));
    EXPECT_LT(text.find("\"b\""), text.find("\"y\""));
    EXPECT_NE(text.find("\n  \"alpha\""), std::string::npos);
    EXPECT_EQ(Store::read("state.json"), value);
    EXPECT_EQ(modeOf(Store::path("state.json")), 0600u);
    EXPECT_EQ(modeOf(Store::dir()), 0700u);
    EXPECT_EQ(entries(Store::dir()), std::vector<std::string>{"state.json"}); // no temporary file left
}

TEST_F(StoreFiles, WriteRefusesWhatIsNotAJsonObject) {
    // Non-container values and a dictionary whose text is invalid UTF-8 are refused, and no
    // readable file is left behind; an array is accepted.
    for (const Json& bad : {Json("text"), Json(5), Json(nullptr), Json{{"name", std::string("\xFF\xFE")}}}) {
        EXPECT_FALSE(Store::write("bad.json", bad)) << bad.type_name();
        EXPECT_FALSE(Store::read("bad.json"));
    }
    EXPECT_TRUE(Store::write("list.json", Json::array()));
}

TEST_F(StoreFiles, WriteReplacesTheWholeFile) {
    // The 5000-character content followed by a short one must leave no old tail behind.
    ASSERT_TRUE(Store::write("state.json", Json{{"long", std::string(5000, 'x')}}));
    ASSERT_TRUE(Store::write("state.json", Json{{"a", 1}}));
    EXPECT_EQ(Store::read("state.json"), (Json{{"a", 1}}));
}

TEST_F(StoreFiles, ReadGivesNothingForMissingOrBrokenFiles) {
    EXPECT_FALSE(Store::read("missing.json"));
    Store::ensure();
    writeText(Store::path("broken.json"), "{\"a\": ");
    EXPECT_FALSE(Store::read("broken.json"));
}

TEST_F(StoreFiles, WriteDataMakesExistingFilesPrivate) {
    std::string file = home + "/agent.plist";
    writeText(file, "old contents that are longer");
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // writeData truncates the longer existing file and tightens its mode from 0644 to 0600. It
    // refuses a relative path and a path in a missing folder.
    ASSERT_TRUE(Store::writeData(file, "new"));
    EXPECT_EQ(readText(file), "new");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_FALSE(Store::writeData("relative/file", "x"));
    EXPECT_FALSE(Store::writeData(home + "/missing-folder/file", "x"));
}

TEST_F(StoreFiles, WriteNewDataNeverReplacesAFile) {
    std::string folder = home + "/audits";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    writeText(folder + "/taken.txt", "first");
    // writeNewData reports Exists and leaves the taken file untouched, writes a free name at 0600,
    // and reports Failed when the folder is missing.
    EXPECT_EQ(Store::writeNewData(folder + "/taken.txt", "second"), Store::WriteOutcome::Exists);
    EXPECT_EQ(readText(folder + "/taken.txt"), "first");
    EXPECT_EQ(Store::writeNewData(folder + "/free.txt", "third"), Store::WriteOutcome::Written);
    EXPECT_EQ(readText(folder + "/free.txt"), "third");
    EXPECT_EQ(modeOf(folder + "/free.txt"), 0600u);
    EXPECT_EQ(Store::writeNewData(home + "/missing-folder/file", "x"), Store::WriteOutcome::Failed);
    // The temporary file of the refused write is gone.
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"free.txt", "taken.txt"}));
}

TEST_F(StoreLogs, LinesAreAppendedToAPrivateFile) {
    Store::appendLine("activity.log", "first");
    Store::appendLine("activity.log", "second");
    EXPECT_EQ(readText(Store::path("activity.log")), "first\nsecond\n");
    EXPECT_EQ(modeOf(Store::path("activity.log")), 0600u);
    EXPECT_EQ(modeOf(Store::dir()), 0700u);
}

TEST_F(StoreLogs, ALogAboveTheLimitRollsOver) {
    Store::ensure();
    std::string log = Store::path("trash.log");
    // An existing .old is expected to be replaced by the 1000001-byte log, and the new line then
    // starts a fresh log with mode 0600.
    writeText(log + ".old", "an earlier roll-over\n");
    std::string big = std::string(1'000'000, 'a') + "\n";
    writeText(log, big);
    Store::appendLine("trash.log", "new line");
    EXPECT_EQ(readText(log), "new line\n");
    EXPECT_EQ(readText(log + ".old"), big);
    EXPECT_EQ(modeOf(log), 0600u);
}

TEST_F(StoreLogs, ABatchOfLinesNeverRollsOverInTheMiddle) {
    Store::ensure();
    std::string log = Store::path("trash.log");
    std::string big = std::string(1'000'000, 'a') + "\n";
    writeText(log, big);
    // Roll::Never appends even past the limit, so all lines of a batch stay in one file.
    EXPECT_TRUE(Store::appendLine("trash.log", "first of a batch", Store::Roll::Never));
    EXPECT_TRUE(Store::appendLine("trash.log", "second of a batch", Store::Roll::Never));
    EXPECT_EQ(readText(log), big + "first of a batch\nsecond of a batch\n");
    EXPECT_EQ(::access((log + ".old").c_str(), F_OK), -1);
    // The next batch rolls over before it begins.
    Store::rollOver("trash.log");
    EXPECT_EQ(::access(log.c_str(), F_OK), -1);
    EXPECT_EQ(readText(log + ".old"), big + "first of a batch\nsecond of a batch\n");
}

TEST_F(StoreLogs, ALogAtTheLimitDoesNotRollOver) {
    Store::ensure();
    std::string log = Store::path("moves.log");
    // Exactly 1000000 bytes does not roll; appending "b\n" gives 1000002 bytes, so only a log
    // above the limit rolls.
    writeText(log, std::string(999'999, 'a') + "\n");
    Store::appendLine("moves.log", "b");
    EXPECT_EQ(readText(log).size(), 1'000'002u);
    EXPECT_FALSE(std::ifstream(log + ".old").good());
}

TEST_F(StoreHistory, KeepsTheNewestEntries) {
    // With a cap of 3, five appends keep runs 2 to 4, oldest first, in a 0600 file.
    for (int i = 0; i < 5; ++i) Store::appendHistory("bench.json", Json{{"run", i}}, 3);
    EXPECT_EQ(Store::history("bench.json"),
              Json::array({Json{{"run", 2}}, Json{{"run", 3}}, Json{{"run", 4}}}));
    EXPECT_EQ(modeOf(Store::path("bench.json")), 0600u);
}

TEST_F(StoreHistory, MalformedHistoriesReadAsEmpty) {
    EXPECT_EQ(Store::history("speed.json"), Json::array());
    Store::ensure();
    // A missing file, a dictionary instead of an array, an array with a non-dictionary entry, and
    // truncated text all read as an empty array.
    for (const char* text : {"{\"run\": 1}", "[{\"run\": 1}, 2]", "[{\"run\""}) {
        writeText(Store::path("speed.json"), text);
        EXPECT_EQ(Store::history("speed.json"), Json::array()) << text;
    }
}

TEST_F(StoreHistory, OnlyDictionariesAreAppended) {
    Store::appendHistory("storage.json", Json{{"free", 1}}, 10);
    // The text entry is skipped and the history keeps only the dictionary.
    Store::appendHistory("storage.json", Json("not an entry"), 10);
    EXPECT_EQ(Store::history("storage.json"), Json::array({Json{{"free", 1}}}));
}

TEST_F(StoreExclusions, PathsAreExpandedCleanedAndFolded) {
    ASSERT_TRUE(Store::saveSettings(
        Json{{"excl", Json::array({"~/Projects", "/Volumes/Data//", "relative/x", "/a/../b", "~", "~other/x",
                                   "/Users/Me/Caf\xC3\xA9"})}}));
    // The expected result expands ~ to home, strips extra slashes and folds to lowercase. Relative
    // paths, dot-dot paths and ~other are dropped, while a bare ~ becomes the home folder. Only
    // ASCII letters are lowercased, so the accented bytes stay as they were.
    std::vector<std::string> expected = {Guard::fold(home + "/Projects"), "/volumes/data", Guard::fold(home),
                                         "/users/me/caf\xC3\xA9"};
    EXPECT_EQ(Store::exclusions(), expected);
}

TEST_F(StoreExclusions, InsideAnExclusionIsExcluded) {
    ASSERT_TRUE(Store::saveSettings(Json{{"excl", Json::array({"~/Projects", "/Volumes/Data"})}}));
    struct Case {
        std::string path;
        bool excluded;
    };
    // A path matches when it is the exclusion itself or lies under it, ignoring case and extra
    // slashes. A sibling sharing a prefix (ProjectsOld, Data2) or a parent folder (/Volumes) does
    // not match.
    const std::vector<Case> cases = {
        {home + "/Projects", true},
        {home + "/Projects/app/build", true},
        {home + "/PROJECTS/app", true},
        {home + "//Projects/app/", true},
        {home + "/ProjectsOld", false},
        {home + "/Documents", false},
        {"/volumes/data/movie.mov", true},
        {"/Volumes/Data2", false},
        {"/Volumes", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Store::isExcluded(c.path), c.excluded) << c.path;
}

TEST_F(StoreExclusions, NoSettingsMeansNoExclusions) {
    // With no settings file the exclusion list is empty and nothing counts as excluded.
    EXPECT_TRUE(Store::exclusions().empty());
    EXPECT_FALSE(Store::isExcluded(home + "/Projects"));
}
