// Organise plans, moves and undo in a temporary home with the places of one profile, an in-memory
// keychain, a registry of its own and stand-ins for the screenshot tools. Nothing here reaches the real
// home, keychain or system settings.
#include "store/registry.hpp"
#include "base/crypto.hpp"
#include "platform/fake/fake_keychain.hpp"
#include "platform/services.hpp"
#include "scan/organise.hpp"
#include "scan/scanner.hpp"
#include "scan/system_tools.hpp"
#include "store/integrity.hpp"
#include "store/store.hpp"
#include "store/vault.hpp"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace larkspin;
namespace fs = std::filesystem;
using platform::Profile;

namespace {

// Mid-month and mid-year at noon UTC, so the month and year are the same in every time zone.
constexpr std::time_t may2023 = 1'684'152'000;  // 2023-05-15 12:00 UTC
// Used by the archive test: a Desktop folder stamped with this time counts as untouched for a
// year, and the plan files it under the folder for 2021.
constexpr std::time_t june2021 = 1'623'758'400; // 2021-06-15 12:00 UTC

// Reads the whole file as bytes. A path that cannot be opened gives an empty string, because
// nothing is inserted into the stream.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parent folders are made first, so tests can name deep paths directly. The temporary stream
// truncates any old content and closes at the end of the statement, so the file is complete before
// the next line runs.
void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Sets both the access and the modification time. AT_SYMLINK_NOFOLLOW stamps a link itself rather
// than its target. A failed ASSERT here only leaves this helper; the calling test goes on.
void setTime(const std::string& path, std::time_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// lstat does not follow links, so a link counts as present even when it dangles or points outside
// the roots. Several tests rely on that.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Builds the shape that organise and undo results use for each item they could not handle: the
// source path and the error text.
Json failure(const std::string& path, std::string_view error) {
    return Json{{"path", path}, {"error", std::string(error)}};
}

// Each test gets a fresh temporary root with the four user folders, the Mac profile and screenshot
// tools whose setting write succeeds. Tests switch profile or tools by calling install or setTools
// again.
class OrganiseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place and creates the folder.
        char pattern[] = "/tmp/larkspin-organise-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        // The guard refuses paths that go through links, so the root must be a real path. On macOS
        // /tmp is itself a link, and the unresolved path would be refused.
        ASSERT_NE(realpath(pattern, real), nullptr);
        root = real;
        home = root + "/home";
        desktop = home + "/Desktop";
        downloads = home + "/Downloads";
        documents = home + "/Documents";
        pictures = home + "/Pictures";
        // These are the folders the plans read from and write into. Other folders, such as the
        // Trash or the store, are created by the code under test when it needs them.
        for (const auto& folder : {desktop, downloads, documents, pictures})
            fs::create_directories(folder);
        // Held here as well as in the platform, so a test can later make this same keychain
        // refuse.
        keychain = std::make_shared<platform::fake::FakeKeychain>();
        // The screenshot tools are stand-ins that write their arguments to a log.
        toolLog = root + "/tools.log";
        setTools(0);
        install(Profile::Mac);
    }

    // Puts the tools back and installs an empty platform. It also drops the state cached by
    // Integrity and Vault, so the next test does not reuse a key from this keychain.
    void TearDown() override {
        SystemTools::setOrganiseToolsForTesting();
        platform::install({});
        Integrity::resetForTesting();
        Vault::resetForTesting();
        // root stays empty if SetUp failed before mkdtemp succeeded. Removing an empty path would
        // make no sense.
        if (!root.empty())
            fs::remove_all(root);
    }

    // Starts from the profile's own places under the temporary home, then moves every machine-wide
    // place under root. After that, every read or write the code makes stays inside the temporary
    // tree.
    void install(Profile profile) {
        auto places = platform::placesFor(profile, home);
        if (profile == Profile::Linux) {
            // Inside the temporary home, whatever the machine's own XDG variables say.
            places.dataDir = home + "/.local/share/larkspin";
            places.trashDir = home + "/.local/share/Trash/files";
            places.trashInfoDir = home + "/.local/share/Trash/info";
            places.cacheDir = home + "/.cache";
            // On Linux the temporary area and the temporary folder are the same folder.
            places.tempDir = places.tempArea = root + "/run/user/1000";
            places.volumeRoots = {root + "/media"};
        } else {
            // On Mac the temp, cache and volume places imitate the per-user folder layout, again
            // under root.
            places.tempArea = root + "/private/var/folders/xy/abc123";
            places.tempDir = places.tempArea + "/T";
            places.cacheDir = places.tempArea + "/C";
            places.volumeRoots = {root + "/Volumes"};
        }
        // Installing replaces the global platform, which every part of the code reads. The
        // keychain goes in with it, so sealing uses the in-memory one.
        platform::Platform p;
        p.places = places;
        p.services.keychain = keychain;
        platform::install(p);
        // Integrity and Vault are reset after the install, so they pick up the new places and
        // keychain instead of anything cached from the previous install.
        Integrity::resetForTesting();
        Vault::resetForTesting();
    }

    // defaults exits with defaultsStatus; killall always succeeds.
    void setTools(int defaultsStatus) {
        // Writes a shell script named after the tool. The script appends its own name and
        // arguments to toolLog, then exits with the given status. The lambda captures root and
        // toolLog by reference.
        auto script = [&](const std::string& name, int status) {
            std::string path = root + "/bin/" + name;
            // For example, script("defaults", 1) produces a script that logs "defaults write ..."
            // and exits 1. The organise code then sees a failed setting write.
            writeFile(path, "#!/bin/sh\necho \"" + name + " $*\" >> '" + toolLog + "'\nexit " +
                                std::to_string(status) + "\n");
            // The script must be executable, or running it fails before it can log anything.
            chmod(path.c_str(), 0755);
            return path;
        };
        // The third value is a ten-second duration passed along with the two tool paths.
        SystemTools::setOrganiseToolsForTesting(
            {script("defaults", defaultsStatus), script("killall", 0), std::chrono::seconds(10)});
    }

    // The plans of an "org" scan, by id.
    std::map<std::string, Json> scan() {
        // The scanner records its plans in the fixture's registry. organise later looks them up
        // there by id.
        Scanner scanner(registry);
        Json result = scanner.run({"org"}, std::nullopt);
        std::map<std::string, Json> plans;
        // The "org" result is an array of plans. Keying them by id lets tests check with count
        // whether a kind was proposed.
        for (const auto& plan : result.at("org"))
            plans[plan.at("id").get<std::string>()] = plan;
        return plans;
    }

    // On failure the message is recorded as a test failure and an empty Json is returned, so the
    // test continues and fails on its own checks.
    Json organise(const std::string& id) {
        auto result = SystemTools::organise(registry, id);
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.message());
        return result.ok() ? result.value() : Json();
    }

    // Screenshots on the Desktop, last changed in May 2023; answers their paths.
    std::vector<std::string> screenshots(int count) {
        // Files are named "Screenshot 1.png" upward, each holding "shot N". Their time is May
        // 2023, so the plan files them under the 2023-05 folder.
        std::vector<std::string> paths;
        for (int i = 1; i <= count; ++i) {
            std::string path = desktop + "/Screenshot " + std::to_string(i) + ".png";
            writeFile(path, "shot " + std::to_string(i));
            setTime(path, may2023);
            paths.push_back(path);
        }
        return paths;
    }

    // The month folder is derived from may2023, the time every screenshot from this fixture
    // carries.
    std::string shotsFolder() const { return pictures + "/Screenshots/2023-05"; }

    std::string root, home, desktop, downloads, documents, pictures, toolLog;
    std::shared_ptr<platform::fake::FakeKeychain> keychain;
    Registry registry;
};

// ---- the plans ----

TEST_F(OrganiseTest, ScreenshotsNeedThreeOnTheDesktop) {
    // Two screenshots plus a screen recording make the three the plan needs. A folder named
    // Screenshots on the Desktop is not counted.
    screenshots(2);
    fs::create_directories(desktop + "/Screenshots"); // a folder of the user's own, not a screenshot
    writeFile(desktop + "/Screen Recording 1.mov", "recording");
    EXPECT_EQ(scan().count("shots"), 1u) << "two screenshots and a recording are three";

    // With the recording gone only two remain, one short of the threshold, so no plan is made.
    fs::remove(desktop + "/Screen Recording 1.mov");
    EXPECT_EQ(scan().count("shots"), 0u);
}

TEST_F(OrganiseTest, TheScreenshotPlanFilesThemByMonth) {
    auto paths = screenshots(3);
    auto plans = scan();
    ASSERT_EQ(plans.count("shots"), 1u);
    const Json& plan = plans["shots"];
    EXPECT_EQ(plan["title"], "Move screenshots off the Desktop");
    EXPECT_EQ(plan["why"],
              "3 screenshots and recordings are loose on your Desktop. Filing them by month clears the "
              "Desktop and keeps them easy to find. New screenshots will be saved there too.");
    // The row shows the shared name prefix with an ellipsis and the count, and points at the
    // parent Screenshots folder rather than at the month folder.
    EXPECT_EQ(plan["rows"], Json::array({"~/Desktop/Screenshot \u2026 (3) \u2192 ~/Pictures/Screenshots/"}));
    EXPECT_EQ(plan["post"], Json::array({"screenshots"}));
    // Both "files" and "fileCount" carry the number of sources, 3 here.
    EXPECT_EQ(plan["files"], 3);
    EXPECT_EQ(plan["fileCount"], 3);
    // Ops follow the order in which the screenshots were created, and each names the month folder
    // as its destination.
    Json ops = Json::array();
    for (const auto& path : paths)
        ops.push_back({{"src", path}, {"dstDir", shotsFolder()}});
    EXPECT_EQ(plan["ops"], ops);
    // The registry keeps exactly the plan the scan returned, which is what organise later carries
    // out.
    EXPECT_EQ(registry.plan("shots"), plan);
    EXPECT_TRUE(registry.canReveal(paths[0]));
    // Sources may be revealed in the file manager but are not registered as items the user could
    // send to the Trash.
    EXPECT_FALSE(registry.hasPath(paths[0])) << "a plan's sources are shown, never offered for the Trash";
}

TEST_F(OrganiseTest, ExcludedScreenshotsDoNotCount) {
    screenshots(3);
    // The exclusion uses a ~ path. Dropping one of three screenshots leaves two, below the
    // threshold.
    ASSERT_TRUE(Store::saveSettings({{"excl", {"~/Desktop/Screenshot 3.png"}}}));
    EXPECT_EQ(scan().count("shots"), 0u);
}

TEST_F(OrganiseTest, DownloadsNeedFiveFilesOfTheThreeTypes) {
    // This first round counts only the four PDFs: the .txt is another type, the hidden PDF and the
    // folder named .zip are skipped. Four is below five.
    for (int i = 1; i <= 4; ++i)
        writeFile(downloads + "/doc" + std::to_string(i) + ".pdf", "pdf");
    writeFile(downloads + "/notes.txt", "other type");
    writeFile(downloads + "/.hidden.pdf", "hidden");
    fs::create_directories(downloads + "/folder.zip");
    EXPECT_EQ(scan().count("downloads"), 0u);

    // Two PDFs, a jpg, an upper-case PNG (matched regardless of case) and a tgz make five.
    fs::remove(downloads + "/doc3.pdf");
    fs::remove(downloads + "/doc4.pdf");
    writeFile(downloads + "/photo.jpg", "jpg");
    writeFile(downloads + "/Scan.PNG", "png");
    writeFile(downloads + "/bundle.tgz", "tgz");
    auto plans = scan();
    ASSERT_EQ(plans.count("downloads"), 1u);
    const Json& plan = plans["downloads"];
    EXPECT_EQ(plan["title"], "Sort Downloads by type");
    EXPECT_EQ(
        plan["why"],
        "Downloads mixes 2 PDFs, 2 images, 1 archives. Filing them by type makes the folder usable again.");
    // Counts are not pluralised by number, hence "1 archives".
    EXPECT_EQ(plan["chips"], Json::array({"2 PDFs", "2 images", "1 archives"}));
    EXPECT_EQ(plan["rows"], Json::array({"~/Downloads/*.pdf \u2192 ~/Documents/PDFs",
                                         "~/Downloads/*.jpg, *.png \u2192 ~/Pictures/From Downloads",
                                         "~/Downloads/*.tgz \u2192 ~/Downloads/Archives"}));
    // Ops are grouped by type in the order PDFs, images, archives. Within images, "Scan.PNG" comes
    // before "photo.jpg" in byte order, because 'S' sorts before 'p'.
    EXPECT_EQ(plan["ops"], Json::array({
                               {{"src", downloads + "/doc1.pdf"}, {"dstDir", documents + "/PDFs"}},
                               {{"src", downloads + "/doc2.pdf"}, {"dstDir", documents + "/PDFs"}},
                               {{"src", downloads + "/Scan.PNG"}, {"dstDir", pictures + "/From Downloads"}},
                               {{"src", downloads + "/photo.jpg"}, {"dstDir", pictures + "/From Downloads"}},
                               {{"src", downloads + "/bundle.tgz"}, {"dstDir", downloads + "/Archives"}},
                           }));
}

TEST_F(OrganiseTest, NestedFoldersDownToThreeLevels) {
    // A hidden file in the inner folder moves up with the rest.
    writeFile(documents + "/Taxes/Taxes/2019.pdf", "2019");
    writeFile(documents + "/Taxes/Taxes/.hidden", "goes along");
    // Third level: found. Fourth level: too deep. Each level above holds a file, so it is not nested.
    writeFile(desktop + "/L1/keep/L3/inner/file", "deep");
    writeFile(desktop + "/L1/a.txt", "a");
    writeFile(desktop + "/L1/keep/b.txt", "b");
    // M1, M2 and M3 each hold x, so none of them is nested. M4 holds only inner, but at the fourth
    // level, which is too deep.
    writeFile(downloads + "/M1/M2/M3/M4/inner/file", "too deep");
    for (const auto& level : {"/M1", "/M1/M2", "/M1/M2/M3"})
        writeFile(downloads + level + "/x", "x");
    // Packages and folders with two visible entries are not nested; nor is an empty inner folder.
    writeFile(documents + "/Tool.app/Contents/Info.plist", "plist");
    writeFile(documents + "/Two/a/file", "a");
    writeFile(documents + "/Two/b/file", "b");
    fs::create_directories(documents + "/Empty/Inner");

    auto plans = scan();
    ASSERT_EQ(plans.count("nested"), 1u);
    const Json& plan = plans["nested"];
    EXPECT_EQ(plan["title"], "Flatten 2 nested folders");
    EXPECT_EQ(plan["why"],
              "These folders contain nothing but another folder. Moving the contents up one level "
              "removes a pointless click.");
    // Post steps remove each emptied inner folder, the Desktop one first. Ops list the inner
    // items, with ".hidden" before "2019.pdf" in byte order.
    EXPECT_EQ(plan["post"],
              Json::array({"rmdir:" + desktop + "/L1/keep/L3/inner", "rmdir:" + documents + "/Taxes/Taxes"}));
    EXPECT_EQ(plan["ops"],
              Json::array({
                  {{"src", desktop + "/L1/keep/L3/inner/file"}, {"dstDir", desktop + "/L1/keep/L3"}},
                  {{"src", documents + "/Taxes/Taxes/.hidden"}, {"dstDir", documents + "/Taxes"}},
                  {{"src", documents + "/Taxes/Taxes/2019.pdf"}, {"dstDir", documents + "/Taxes"}},
              }));
}

TEST_F(OrganiseTest, ANestedPlanHoldsAtMostSixFoldersAndShowsThree) {
    // Eight candidates are offered. The plan takes six and its rows show the first three.
    for (int i = 1; i <= 8; ++i)
        writeFile(documents + "/N" + std::to_string(i) + "/inner/file", "f");
    auto plans = scan();
    ASSERT_EQ(plans.count("nested"), 1u);
    EXPECT_EQ(plans["nested"]["title"], "Flatten 6 nested folders");
    EXPECT_EQ(plans["nested"]["post"].size(), 6u);
    EXPECT_EQ(plans["nested"]["rows"], Json::array({"~/Documents/N1/inner \u2192 ~/Documents/N1",
                                                    "~/Documents/N2/inner \u2192 ~/Documents/N2",
                                                    "~/Documents/N3/inner \u2192 ~/Documents/N3"}));
}

TEST_F(OrganiseTest, DesktopFoldersUntouchedForAYearAreArchivedByYear) {
    // Both the file and the folder are old, so Old Project qualifies and is filed under its year.
    writeFile(desktop + "/Old Project/notes.txt", "old");
    setTime(desktop + "/Old Project/notes.txt", june2021);
    setTime(desktop + "/Old Project", june2021);
    writeFile(desktop + "/Fresh/notes.txt", "new");
    // Stale's own time is old but its content was just written, so it stays. Old.app is a package
    // and stays even though every time inside it is old.
    writeFile(desktop + "/Stale/recent.txt", "changed inside lately");
    setTime(desktop + "/Stale", june2021);
    writeFile(desktop + "/Old.app/Contents/Info.plist", "package");
    setTime(desktop + "/Old.app/Contents/Info.plist", june2021);
    setTime(desktop + "/Old.app/Contents", june2021);
    setTime(desktop + "/Old.app", june2021);

    auto plans = scan();
    ASSERT_EQ(plans.count("archive"), 1u);
    const Json& plan = plans["archive"];
    EXPECT_EQ(plan["title"], "Archive 1 Desktop folder untouched for a year");
    EXPECT_EQ(plan["why"], "Nothing in these folders has changed for over a year. Moving them into Documents "
                           "\u203a Archive keeps them without the clutter.");
    EXPECT_EQ(plan["rows"], Json::array({"~/Desktop/Old Project \u2192 ~/Documents/Archive/2021"}));
    EXPECT_EQ(plan["ops"],
              Json::array({{{"src", desktop + "/Old Project"}, {"dstDir", documents + "/Archive/2021"}}}));
}

TEST_F(OrganiseTest, AKindNoLongerProposedIsOutOfDate) {
    auto paths = screenshots(3);
    ASSERT_EQ(scan().count("shots"), 1u);
    // After one screenshot is gone a fresh scan no longer proposes the kind. organise then finds
    // nothing current for that id and moves nothing.
    fs::remove(paths[2]);
    ASSERT_EQ(scan().count("shots"), 0u);
    auto result = SystemTools::organise(registry, "shots");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), SystemTools::outOfDateMessage);
    EXPECT_TRUE(exists(paths[0]));

    // An id that was never proposed gets the same out-of-date text.
    auto unknown = SystemTools::organise(registry, "elsewhere");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.message(), "That suggestion is out of date. Scan again.");
}

// ---- the guard and free names ----

TEST_F(OrganiseTest, OnlyCleanPathsStrictlyInsideTheRootsWithoutLinksAreAllowed) {
    fs::create_directories(root + "/outside");
    // A link inside Documents to a folder outside the roots.
    fs::create_directory_symlink(root + "/outside", documents + "/link");
    // The roots themselves are refused; only paths strictly below one pass. Paths with "..", a
    // doubled slash, no leading slash, or a component after a link are refused. Desktopper shows
    // the match is by whole path components, not by string prefix.
    const std::vector<std::pair<std::string, bool>> cases = {
        {desktop + "/file", true},
        {pictures + "/Screenshots/2023-05", true},
        {desktop, false},
        {home + "/Library/file", false},
        {desktop + "/../Library", false},
        {desktop + "//file", false},
        {"Desktop/file", false},
        {documents + "/link", true}, // the link itself may move; nothing goes through it
        {documents + "/link/file", false},
        {home + "/Desktopper/file", false},
    };
    for (const auto& [path, allowed] : cases)
        EXPECT_EQ(SystemTools::organiseAllowed(path), allowed) << path;
}

TEST_F(OrganiseTest, TakenNamesGetANumberBeforeTheExtension) {
    const std::string dir = documents + "/dest";
    // Every name here is already taken in the destination folder.
    for (const auto& name : {"a.png", "a 2.png", "noext", ".hidden", "archive.tar.gz", "dot."})
        writeFile(dir + "/" + name, "taken");
    // A dangling link still occupies its name.
    fs::create_directory_symlink(root + "/nowhere", dir + "/dangling");
    // The number goes before the last extension only. A leading dot (".hidden") and a trailing dot
    // ("dot.") do not count as extensions. When "a 2.png" is also taken, the next number, 3, is
    // tried.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"free.png", "free.png"},
        {"a.png", "a 3.png"},
        {"noext", "noext 2"},
        {".hidden", ".hidden 2"},
        {"archive.tar.gz", "archive.tar 2.gz"},
        {"dot.", "dot. 2"},
        {"dangling", "dangling 2"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(SystemTools::uniqueDestination(dir, name), dir + "/" + expected) << name;
}

// ---- carrying out ----

TEST_F(OrganiseTest, MovesGetAFreeNameAndAreLoggedSealed) {
    auto paths = screenshots(3);
    // An older file already has the first screenshot's name at the destination.
    writeFile(shotsFolder() + "/Screenshot 1.png", "already filed");
    ASSERT_EQ(scan().count("shots"), 1u);

    Json result = organise("shots");
    // moved lists the sources in plan order. The first of them lands under the numbered free name.
    EXPECT_EQ(result["moved"], Json(paths));
    EXPECT_EQ(result["failed"], Json::array());
    EXPECT_FALSE(result.contains("note"));
    EXPECT_EQ(readFile(shotsFolder() + "/Screenshot 1.png"), "already filed");
    EXPECT_EQ(readFile(shotsFolder() + "/Screenshot 1 2.png"), "shot 1");
    EXPECT_EQ(readFile(shotsFolder() + "/Screenshot 3.png"), "shot 3");
    for (const auto& path : paths)
        EXPECT_FALSE(exists(path));

    // The moves log has one line per move. Its last tab-separated field is a seal over everything
    // before it.
    std::istringstream log(readFile(Store::path("moves.log")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u);
    auto tab = lines[0].rfind('\t');
    EXPECT_TRUE(Integrity::verify(lines[0].substr(0, tab), lines[0].substr(tab + 1)));
    // Each line carries the source and the actual destination after renaming, each bounded by
    // tabs.
    EXPECT_NE(lines[0].find("\t" + paths[0] + "\t" + shotsFolder() + "/Screenshot 1 2.png\t"),
              std::string::npos);
}

TEST_F(OrganiseTest, TheMacScreenshotStepPointsTheSettingAtTheNewFolder) {
    screenshots(3);
    ASSERT_EQ(scan().count("shots"), 1u);
    Json result = organise("shots");
    EXPECT_FALSE(result.contains("note"));
    // The setting points at the parent Screenshots folder, not the month folder. The menu-bar
    // server restarts only after the write succeeded.
    EXPECT_EQ(readFile(toolLog), "defaults write com.apple.screencapture location " + pictures +
                                     "/Screenshots\nkillall SystemUIServer\n");
}

TEST_F(OrganiseTest, WhenTheSettingCannotBeWrittenTheResultSaysSo) {
    // From here on, the defaults script exits 1.
    setTools(1);
    screenshots(3);
    ASSERT_EQ(scan().count("shots"), 1u);
    Json result = organise("shots");
    // The moves still happen. Only the setting step fails, and that is reported through the note.
    EXPECT_EQ(result["moved"].size(), 3u);
    EXPECT_EQ(result["note"], SystemTools::screenshotSettingFailedNote);
    EXPECT_EQ(readFile(toolLog),
              "defaults write com.apple.screencapture location " + pictures + "/Screenshots\n")
        << "the menu-bar server is left alone when the setting did not change";
}

TEST_F(OrganiseTest, LinuxHasNoScreenshotSettingSoThatStepIsSkipped) {
    // Switching profile installs Linux places and resets the sealing state again.
    install(Profile::Linux);
    auto paths = screenshots(3);
    auto plans = scan();
    ASSERT_EQ(plans.count("shots"), 1u);
    // On Linux the explanation drops the sentence about new screenshots, but the post step stays
    // listed.
    EXPECT_EQ(plans["shots"]["why"],
              "3 screenshots and recordings are loose on your Desktop. Filing them by month "
              "clears the Desktop and keeps them easy to find.");
    EXPECT_EQ(plans["shots"]["post"], Json::array({"screenshots"}));

    Json result = organise("shots");
    EXPECT_EQ(result["moved"], Json(paths));
    EXPECT_EQ(result["note"],
              "This system has no setting for where new screenshots are saved, so that step was skipped.");
    // No script ran at all, so the tool log was never created.
    EXPECT_FALSE(exists(toolLog)) << "no tool runs on Linux";
    EXPECT_EQ(readFile(shotsFolder() + "/Screenshot 2.png"), "shot 2");
}

TEST_F(OrganiseTest, AFlattenMovesTheContentsUpAndRemovesTheEmptiedFolder) {
    writeFile(documents + "/Taxes/Taxes/2019.pdf", "2019");
    // A file name that merely starts with another one's name moves along as an ordinary file.
    writeFile(documents + "/Taxes/Taxes/2019.pdf.2", "x");
    writeFile(documents + "/Taxes/.DS_Store", "outer view settings");
    ASSERT_EQ(scan().count("nested"), 1u);
    // A .DS_Store that appears after the scan does not keep the folder, unlike any other new item.
    // It goes to the Trash so the folder can be removed.
    writeFile(documents + "/Taxes/Taxes/.DS_Store", "inner view settings"); // Finder wrote it meanwhile

    Json result = organise("nested");
    EXPECT_EQ(result["failed"], Json::array());
    EXPECT_EQ(readFile(documents + "/Taxes/2019.pdf"), "2019");
    EXPECT_FALSE(exists(documents + "/Taxes/Taxes"));
    // The outer folder's own .DS_Store is not overwritten by the inner one.
    EXPECT_EQ(readFile(documents + "/Taxes/.DS_Store"), "outer view settings");
    // The view settings file went to the Trash, not away for good.
    EXPECT_EQ(readFile(home + "/.Trash/.DS_Store"), "inner view settings");
}

TEST_F(OrganiseTest, AFolderThatGainedAnItemSinceTheScanStays) {
    writeFile(documents + "/Taxes/Taxes/2019.pdf", "2019");
    ASSERT_EQ(scan().count("nested"), 1u);
    // A new item in the inner folder after the scan stops its removal. Only the planned file
    // moves.
    writeFile(documents + "/Taxes/Taxes/2020.pdf", "new since the scan");
    Json result = organise("nested");
    EXPECT_EQ(result["moved"], Json::array({documents + "/Taxes/Taxes/2019.pdf"}));
    EXPECT_EQ(readFile(documents + "/Taxes/Taxes/2020.pdf"), "new since the scan");
}

TEST_F(OrganiseTest, APlanWhoseFilesChangedSinceTheScanMovesOnlyWhatIsStillSafe) {
    auto paths = screenshots(4);
    writeFile(documents + "/Taxes/Taxes/2019.pdf", "2019");
    ASSERT_EQ(scan().count("shots"), 1u);
    ASSERT_EQ(scan().count("nested"), 1u);

    // One planned source vanishes, and an unplanned screenshot appears.
    fs::remove(paths[1]);
    writeFile(desktop + "/Screenshot 9.png", "new since the scan");
    Json shots = organise("shots");
    EXPECT_EQ(shots["moved"], Json::array({paths[0], paths[2], paths[3]}));
    // The failure text is the system's message for the missing source, and the other moves go on.
    EXPECT_EQ(shots["failed"], Json::array({failure(paths[1], "No such file or directory")}));
    EXPECT_TRUE(exists(desktop + "/Screenshot 9.png")) << "the plan, not the folder, says what moves";

    // The inner folder was swapped for a link to a folder outside the roots.
    const std::string outside = root + "/outside";
    // The inner folder is swapped for a link to a folder outside the roots.
    fs::rename(documents + "/Taxes/Taxes", outside);
    fs::create_directory_symlink(outside, documents + "/Taxes/Taxes");
    Json nested = organise("nested");
    EXPECT_EQ(nested["moved"], Json::array());
    // The move through the link is refused, and the file stays where the link points.
    EXPECT_EQ(nested["failed"], Json::array({failure(documents + "/Taxes/Taxes/2019.pdf",
                                                     SystemTools::refusedForSafetyMessage)}));
    EXPECT_EQ(readFile(outside + "/2019.pdf"), "2019");
    EXPECT_TRUE(fs::is_symlink(documents + "/Taxes/Taxes")) << "a link is never removed as an emptied folder";
}

TEST_F(OrganiseTest, ADestinationFolderSwappedForALinkIsRefused) {
    auto paths = screenshots(3);
    ASSERT_EQ(scan().count("shots"), 1u);
    const std::string outside = root + "/outside";
    fs::create_directories(outside);
    // The parent exists, and the month folder itself is a link outside the roots.
    fs::create_directories(pictures + "/Screenshots");
    fs::create_directory_symlink(outside, shotsFolder());
    Json result = organise("shots");
    EXPECT_EQ(result["moved"], Json::array());
    EXPECT_EQ(result["failed"].size(), 3u);
    EXPECT_EQ(result["failed"][0]["error"], SystemTools::refusedForSafetyMessage);
    // Nothing was written through the link, and every source is still in place.
    EXPECT_TRUE(fs::is_empty(outside));
    for (const auto& path : paths)
        EXPECT_TRUE(exists(path));
}

TEST_F(OrganiseTest, WithoutTheSealingKeyNothingMoves) {
    auto paths = screenshots(3);
    ASSERT_EQ(scan().count("shots"), 1u);
    // A refusing keychain alone is not enough: the cached key must be dropped by the resets below,
    // or sealing would still work.
    keychain->setRefusing(true);
    Integrity::resetForTesting();
    Vault::resetForTesting();
    auto result = SystemTools::organise(registry, "shots");
    ASSERT_FALSE(result.ok());
    // The whole organise fails before any move or tool run, because no move could be logged for
    // Undo.
    EXPECT_EQ(result.message(),
              "Larkspin can't use its keychain key, so it can't record these moves for Undo. "
              "Quit and reopen Larkspin, then choose Always Allow.");
    for (const auto& path : paths)
        EXPECT_TRUE(exists(path));
    EXPECT_FALSE(exists(toolLog));
}

TEST_F(OrganiseTest, AMoveTheLogCannotRecordIsTakenBack) {
    auto paths = screenshots(3);
    ASSERT_EQ(scan().count("shots"), 1u);
    // The log cannot be written (a folder stands where the file would be).
    Store::ensure();
    fs::create_directories(Store::path("moves.log"));
    Json result = organise("shots");
    // Each move is undone when its log line cannot be written, so moved is empty and all three
    // report notRecordedMessage.
    EXPECT_EQ(result["moved"], Json::array());
    ASSERT_EQ(result["failed"].size(), 3u);
    EXPECT_EQ(result["failed"][0]["error"], std::string(SystemTools::notRecordedMessage));
    for (const auto& path : paths)
        EXPECT_TRUE(exists(path)) << path;
}

// ---- undo ----

TEST_F(OrganiseTest, UndoTwiceUndoesTheRunBeforeThenHasNothingLeft) {
    // Five files of the three download types meet the five-file threshold.
    for (const auto& name : {"a.pdf", "b.pdf", "c.zip", "d.png", "e.gif"})
        writeFile(downloads + "/" + name, name);
    auto shots = screenshots(3);
    auto plans = scan();
    ASSERT_EQ(plans.count("downloads"), 1u);
    ASSERT_EQ(plans.count("shots"), 1u);
    ASSERT_EQ(organise("downloads")["moved"].size(), 5u);
    ASSERT_EQ(organise("shots")["moved"].size(), 3u);

    // The first Undo takes back only the latest run, the three screenshots.
    EXPECT_EQ(SystemTools::undoLastOrganise(), (Json{{"restored", 3}, {"failed", Json::array()}}));
    for (const auto& path : shots)
        EXPECT_TRUE(exists(path));
    EXPECT_FALSE(exists(downloads + "/a.pdf")) << "one run at a time";

    EXPECT_EQ(SystemTools::undoLastOrganise(), (Json{{"restored", 5}, {"failed", Json::array()}}));
    for (const auto& name : {"a.pdf", "b.pdf", "c.zip", "d.png", "e.gif"})
        EXPECT_EQ(readFile(downloads + "/" + name), name);

    // With both runs undone there is nothing left, and the reply carries a note instead of a
    // failed list.
    EXPECT_EQ(SystemTools::undoLastOrganise(), (Json{{"restored", 0}, {"note", "Nothing to undo"}}));
}

TEST_F(OrganiseTest, UndoLeavesANewItemAtASourcePathAlone) {
    auto paths = screenshots(3);
    ASSERT_EQ(scan().count("shots"), 1u);
    organise("shots");
    // A new file now stands at the first screenshot's old path.
    writeFile(paths[0], "a new file with the old name");
    Json result = SystemTools::undoLastOrganise();
    EXPECT_EQ(result["restored"], 2);
    // That item stays at its destination and the new file is untouched. The other two come back.
    EXPECT_EQ(result["failed"], Json::array({failure(paths[0], "Something else is in its old place now")}));
    EXPECT_EQ(readFile(paths[0]), "a new file with the old name");
    EXPECT_EQ(readFile(shotsFolder() + "/Screenshot 1.png"), "shot 1");
    EXPECT_EQ(readFile(paths[1]), "shot 2");
}

TEST_F(OrganiseTest, WhatUndoCouldNotBringBackStaysForTheNextUndo) {
    for (const auto& name : {"a.pdf", "b.pdf", "c.zip", "d.png", "e.gif"})
        writeFile(downloads + "/" + name, name);
    auto paths = screenshots(3);
    ASSERT_EQ(scan().count("downloads"), 1u);
    ASSERT_EQ(organise("downloads")["moved"].size(), 5u);
    ASSERT_EQ(organise("shots")["moved"].size(), 3u);
    // One old place is taken by a new file; one moved item is deleted where the run put it.
    writeFile(paths[0], "a new file with the old name");
    fs::remove(shotsFolder() + "/Screenshot 2.png");

    Json result = SystemTools::undoLastOrganise();
    EXPECT_EQ(result["restored"], 1);
    // Only the third screenshot returns. The deleted one and the blocked one are each reported
    // with their own reason.
    EXPECT_EQ(result["failed"], Json::array({failure(paths[1], "No longer where Larkspin put it"),
                                             failure(paths[0], "Something else is in its old place now")}));
    EXPECT_EQ(readFile(paths[2]), "shot 3");

    // Once its place is free, the next Undo brings back the one that could not come back; the deleted one
    // is not asked about again, and the run before comes next.
    fs::remove(paths[0]);
    // Only the blocked item from that run is tried again. The deleted one is not listed, and the
    // downloads run stays for the next Undo.
    EXPECT_EQ(SystemTools::undoLastOrganise(), (Json{{"restored", 1}, {"failed", Json::array()}}));
    EXPECT_EQ(readFile(paths[0]), "shot 1");
    EXPECT_EQ(SystemTools::undoLastOrganise(), (Json{{"restored", 5}, {"failed", Json::array()}}));
    EXPECT_EQ(SystemTools::undoLastOrganise(), (Json{{"restored", 0}, {"note", "Nothing to undo"}}));
}

TEST_F(OrganiseTest, UndoingAFlattenMakesTheRemovedFolderAgain) {
    writeFile(documents + "/Taxes/Taxes/2019.pdf", "2019");
    writeFile(documents + "/Taxes/Taxes/2020.pdf", "2020");
    ASSERT_EQ(scan().count("nested"), 1u);
    organise("nested");
    ASSERT_FALSE(exists(documents + "/Taxes/Taxes"));
    // Undo creates the removed inner folder again to put both files back into it.
    EXPECT_EQ(SystemTools::undoLastOrganise(), (Json{{"restored", 2}, {"failed", Json::array()}}));
    EXPECT_EQ(readFile(documents + "/Taxes/Taxes/2019.pdf"), "2019");
    EXPECT_EQ(readFile(documents + "/Taxes/Taxes/2020.pdf"), "2020");
}

TEST_F(OrganiseTest, ForgedAndEditedLogRowsAreIgnoredByUndo) {
    auto paths = screenshots(3);
    ASSERT_EQ(scan().count("shots"), 1u);
    organise("shots");
    const std::string log = Store::path("moves.log");
    std::string real = readFile(log);
    // A log line is tab-separated: run id, number, source, destination, seal. The run id is its
    // first field.
    std::string firstLine = real.substr(0, real.find('\n'));
    std::string runId = firstLine.substr(0, firstLine.find('\t'));
    writeFile(documents + "/private.txt", "not to be moved");

    // A row with a made-up seal, a sealed row whose source was edited, and an unsealed marker that
    // claims the real run was undone already.
    std::string forged =
        "abcdef123456\t1\t" + desktop + "/stolen.txt\t" + documents + "/private.txt\t" + std::string(64, 'a');
    std::string edited = firstLine;
    // The source in a real sealed row is changed, so its seal no longer matches its text.
    edited.replace(edited.find(paths[0]), paths[0].size(), desktop + "/edited.png");
    // An unsealed row that marks the real run as undone.
    std::string marker = runId + "-undone\t1\tundo\tundo\t" + std::string(64, '0');
    std::ofstream(log, std::ios::app) << forged << "\n"
                                      << edited << "\n"
                                      << marker << "\n"
                                      << "short\trow\n";

    Json result = SystemTools::undoLastOrganise();
    // Only the real run's three sealed rows are acted on. The forged, edited, marker and short
    // rows are all ignored.
    EXPECT_EQ(result, (Json{{"restored", 3}, {"failed", Json::array()}}));
    for (const auto& path : paths)
        EXPECT_TRUE(exists(path));
    EXPECT_EQ(readFile(documents + "/private.txt"), "not to be moved");
    EXPECT_FALSE(exists(desktop + "/stolen.txt"));
    EXPECT_FALSE(exists(desktop + "/edited.png"));
    // After this Undo the real run is spent, so nothing is left.
    EXPECT_EQ(SystemTools::undoLastOrganise(), (Json{{"restored", 0}, {"note", "Nothing to undo"}}));
}

TEST_F(OrganiseTest, ALogLineIsWrittenOnlyWithFourPlainFieldsAndASeal) {
    // Rows with three or five fields, and a row containing a control character, are refused before
    // anything is written, so no log file appears.
    EXPECT_FALSE(SystemTools::logMove("run\t1\t/a"));
    EXPECT_FALSE(SystemTools::logMove("run\t1\t/a\t/b\t/c"));
    EXPECT_FALSE(SystemTools::logMove("run\t1\t/a\x01\t/b"));
    EXPECT_FALSE(exists(Store::path("moves.log")));
    EXPECT_TRUE(SystemTools::logMove("run\t1\t/a\t/b"));
    // Once the key is unavailable and the cache is dropped, even a well-formed row cannot be
    // sealed, so it is not written.
    keychain->setRefusing(true);
    Integrity::resetForTesting();
    Vault::resetForTesting();
    EXPECT_FALSE(SystemTools::logMove("run\t2\t/a\t/b"));
}

} // namespace
