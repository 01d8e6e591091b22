/*
 * Tests Drives: how it parses the two disk tools' property lists, which mounted volumes it offers,
 * how long tool answers are cached and how callers share them, the page's list JSON, folder
 * picking and its refusals, resolving target ids, read-problem messages, and the cleaner's helpers
 * for writable drives and their Trash folders. The DrivesTest fixture builds a temporary root
 * holding a home folder, a Volumes folder and shell scripts that stand in for tmutil and hdiutil.
 * It installs a platform with fake volume, picker and keychain services. Drives, Integrity and
 * Vault keep static state, so SetUp and TearDown reset them and no test sees another's cache.
 * Tests that call install switch profile mid-test.
 */
#include "base/clock.hpp"
#include "platform/fake/fake_folder_picker.hpp"
#include "platform/fake/fake_keychain.hpp"
#include "platform/fake/fake_volumes.hpp"
#include "platform/services.hpp"
#include "scan/drives.hpp"
#include "scan/guard.hpp"
#include "store/integrity.hpp"
#include "store/store.hpp"
#include "store/vault.hpp"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace larkspin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Volume = platform::Volumes::Volume;

// The trailing slash lets a fixture's file name be appended directly.
const std::string fixtures = std::string(LARKSPIN_SOURCE_DIR) + "/tests/fixtures/drives/";

// A missing file leaves the stream with nothing to copy, so the result is an empty string; the
// fixture loop asserts non-empty to catch that.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Parent folders are created first, so a tool script can be written before root/bin exists. The
// temporary stream is closed at the end of the statement, before the caller changes permissions or
// runs the file.
void writeFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A count file that was never written gives 0, which runs() reads as "the tool never ran".
std::size_t lineCount(const std::string& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

// Only mount point, UUID and volume name are set; every other field keeps the Volume type's
// default.
Volume volume(std::string mountPoint, std::string uuid = {}, std::string name = {}) {
    Volume v;
    v.mountPoint = std::move(mountPoint);
    v.uuid = std::move(uuid);
    v.name = std::move(name);
    return v;
}

// The two UUIDs differ only in the last digit, so ids built over them must still differ.
const std::string uuidWork = "8E3093F8-BE38-3E67-B5C2-94AC5FDA0001";
const std::string uuidPhotos = "8E3093F8-BE38-3E67-B5C2-94AC5FDA0002";

// A private folder that holds the home folder, the place where drives are mounted and stand-ins for the
// two disk tools, which record each run in a count file and replay a fixture with its /Volumes/ paths
// moved into the test's own Volumes folder.
class DrivesTest : public ::testing::Test {
  protected:
    // realpath strips any symlink in the temporary path. Without it, every path under root would
    // be reached through a link, which picking refuses (see the Shortcut case). The scripts are
    // written before resetForTesting(tools()) so Drives is pointed at files that already exist.
    void SetUp() override {
        char pattern[] = "/tmp/larkspin-drives-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        ASSERT_NE(realpath(pattern, real), nullptr);
        root = real;
        home = root + "/Users/ann";
        vols = root + "/Volumes";
        fs::create_directories(home);
        fs::create_directories(vols);
        volumes = std::make_shared<platform::fake::FakeVolumes>();
        picker = std::make_shared<platform::fake::FakeFolderPicker>();
        keychain = std::make_shared<platform::fake::FakeKeychain>();
        replay("tmutil", fixtures + "tmutil-destinationinfo-X-network-and-local.plist");
        replay("hdiutil", fixtures + "hdiutil-info-plist-mounted-image.plist");
        Drives::resetForTesting(tools());
        install(platform::Profile::Mac);
    }

    // The argument-less reset drops the tool paths and the cached tool answers. Clearing the
    // platform and removing root leave nothing for the next test.
    void TearDown() override {
        Drives::resetForTesting();
        platform::install({});
        Integrity::resetForTesting();
        Vault::resetForTesting();
        fs::remove_all(root);
    }

    // Mac watches the single Volumes folder. Linux watches two roots under root, so a volume
    // elsewhere falls outside both. Integrity and Vault are reset after the new platform goes in
    // so nothing built under the previous profile carries over.
    void install(platform::Profile profile) {
        platform::Platform p;
        p.places = platform::placesFor(profile, home);
        p.places.dataDir = profile == platform::Profile::Mac ? home + "/Library/Application Support/Larkspin"
                                                             : home + "/.local/share/larkspin";
        if (profile == platform::Profile::Mac) {
            p.places.volumeRoots = {vols};
        } else {
            p.places.volumeRoots = {root + "/media/ann", root + "/run/media/ann"};
        }
        p.services.volumes = volumes;
        p.services.folderPicker = picker;
        p.services.keychain = keychain;
        platform::install(std::move(p));
        Integrity::resetForTesting();
        Vault::resetForTesting();
    }

    Drives::Tools tools() const {
        Drives::Tools t;
        t.tmutil = root + "/bin/tmutil";
        t.hdiutil = root + "/bin/hdiutil";
        return t;
    }

    // The stand-in tool prints the fixture; with a release file it first waits until that file exists.
    void replay(const std::string& tool, const std::string& fixture, const std::string& release = {}) {
        // Each run appends one line to the count file before anything else, so runs() counts a run
        // even while the script is still waiting on its release file. sed rewrites every /Volumes/
        // prefix to the test's own Volumes folder, so parsed mount points match the drive folders
        // the test creates.
        std::string script = "#!/bin/sh\necho run >> '" + count(tool) + "'\n";
        if (!release.empty())
            script += "while [ ! -e '" + release + "' ]; do sleep 0.02; done\n";
        script += "sed 's#/Volumes/#" + vols + "/#g' '" + fixture + "'\n";
        std::string path = root + "/bin/" + tool;
        writeFile(path, script);
        // owner_all replaces the mode with read, write and execute for the owner, which is what
        // lets Drives run the script.
        fs::permissions(path, fs::perms::owner_all);
    }

    std::string count(const std::string& tool) const { return root + "/" + tool + ".runs"; }
    std::size_t runs(const std::string& tool) const { return lineCount(count(tool)); }

    // A drive folder that exists, listed by the volume service.
    Volume drive(const std::string& name, std::string uuid = {}) {
        fs::create_directories(vols + "/" + name);
        return volume(vols + "/" + name, std::move(uuid));
    }

    // Keeps the order connected() returns, which the tests compare exactly.
    std::vector<std::string> connectedPaths() {
        std::vector<std::string> paths;
        for (const auto& d : Drives::connected())
            paths.push_back(d.path);
        return paths;
    }

    std::string root, home, vols;
    std::shared_ptr<platform::fake::FakeVolumes> volumes;
    std::shared_ptr<platform::fake::FakeFolderPicker> picker;
    std::shared_ptr<platform::fake::FakeKeychain> keychain;
};

// ---- the tools' output ----

TEST(DriveToolOutput, ParsesTheMountPointsOfBackupDisksAndDiskImages) {
    // Both expectations are /Volumes/ paths because the fixtures are read raw here, not through
    // the sed rewrite.
    EXPECT_EQ(Drives::parseTimeMachineMounts(
                  readFile(fixtures + "tmutil-destinationinfo-X-network-and-local.plist")),
              (std::set<std::string>{"/Volumes/BackUpFast"}));
    EXPECT_EQ(Drives::parseDiskImageMounts(readFile(fixtures + "hdiutil-info-plist-mounted-image.plist")),
              (std::set<std::string>{"/Volumes/Installer"}));
}

// libplist turns the XML fixture into binary form, and the "bplist00" header check proves the
// parser was really fed the binary format.
TEST(DriveToolOutput, ReadsBinaryPropertyLists) {
    plist_t xml = nullptr;
    std::string text = readFile(fixtures + "tmutil-destinationinfo-X-network-and-local.plist");
    plist_from_memory(text.data(), static_cast<std::uint32_t>(text.size()), &xml);
    ASSERT_NE(xml, nullptr);
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(xml, &bin, &length);
    plist_free(xml);
    ASSERT_NE(bin, nullptr);
    std::string binary(bin, length);
    std::free(bin); // NOLINT(cppcoreguidelines-no-malloc): libplist allocates with malloc
    ASSERT_EQ(binary.substr(0, 8), "bplist00");
    EXPECT_EQ(Drives::parseTimeMachineMounts(binary), (std::set<std::string>{"/Volumes/BackUpFast"}));
}

// Each capture is routed to the parser of the tool it came from.
TEST(DriveToolOutput, OtherOutputOfTheToolsYieldsNoMountPoints) {
    struct Case {
        const char* file;
        bool timeMachine;
    };
    // Real captures: Time Machine's preferences have destinations without mount points; the text forms
    // are not property lists; a RAM disk has no mount point; attach output is not the info form.
    for (Case c :
         {Case{"timemachine-preferences-binary.plist", true},
          Case{"tmutil-destinationinfo-text-afp.txt", true}, Case{"hdiutil-info-plist-ramdisk.plist", false},
          Case{"hdiutil-info-text-no-images.txt", false}, Case{"hdiutil-attach-plist-hfs.plist", false}}) {
        std::string data = readFile(fixtures + c.file);
        // Guards against a missing fixture, which readFile would turn into empty input that passes
        // trivially.
        ASSERT_FALSE(data.empty()) << c.file;
        auto paths =
            c.timeMachine ? Drives::parseTimeMachineMounts(data) : Drives::parseDiskImageMounts(data);
        EXPECT_TRUE(paths.empty()) << c.file;
    }
    // The junk covers empty input, a bare binary header, unterminated XML and a well-formed list
    // that holds a path but is not in the tools' shape.
    for (const std::string& junk :
         {std::string(), std::string("bplist00"), std::string("<plist><dict>"),
          std::string("<plist><array><string>/Volumes/X</string></array></plist>")}) {
        EXPECT_TRUE(Drives::parseTimeMachineMounts(junk).empty());
        EXPECT_TRUE(Drives::parseDiskImageMounts(junk).empty());
    }
}

// ---- which drives are listed ----

TEST_F(DrivesTest, ListsOnlyDrivesWorthOffering) {
    // The volume list mixes three drives that should be offered with volumes that should not.
    // Among them are the root, a hidden folder, a nested mount point and the two mount points
    // named in the tool fixtures. There are also a folder holding Backups.backupdb, one holding a
    // Time Machine checkpoint file, a missing folder, a symlink and a duplicate of Work with a
    // trailing slash. A name with a tab and a folder outside the volume roots complete the set.
    auto work = drive("Work", uuidWork);
    work.name = "Work Disk";
    auto share = drive("Share");
    share.fsType = "smbfs";
    auto unnamed = drive("Stick");
    auto tabbed = drive("Tabbed");
    tabbed.name = "Bad\tname";
    fs::create_directories(vols + "/OldBackup/Backups.backupdb");
    fs::create_directories(vols + "/Snapshot");
    writeFile(vols + "/Snapshot/.com.apple.TMCheckpoint", "");
    fs::create_directories(root + "/elsewhere");
    fs::create_directory_symlink(root + "/elsewhere", vols + "/Linked");
    fs::create_directories(vols + "/deep/er");

    volumes->set({volume("/"), work, drive(".hidden"), volume(vols + "/deep/er"), drive("Installer"),
                  drive("BackUpFast"), volume(vols + "/OldBackup"), volume(vols + "/Snapshot"),
                  volume(vols + "/Gone"), volume(vols + "/Linked"), volume(vols + "/Work/"), share, tabbed,
                  unnamed, volume(root + "/elsewhere")});

    auto drives = Drives::connected();
    // Only Work, Share and Stick survive, in the order they were listed, and Work appears once
    // despite the trailing-slash duplicate.
    ASSERT_EQ(connectedPaths(), (std::vector<std::string>{vols + "/Work", vols + "/Share", vols + "/Stick"}));
    EXPECT_EQ(drives[0].name, "Work Disk");
    EXPECT_EQ(drives[0].uuid, uuidWork);
    // With a UUID the id is built over the UUID; Stick has none, so its id is built over its path.
    EXPECT_EQ(drives[0].id, Guard::id("d", uuidWork));
    EXPECT_FALSE(drives[0].network);
    EXPECT_TRUE(drives[1].network);
    EXPECT_EQ(drives[2].name, "Stick"); // no volume name: the mount point's last component
    EXPECT_EQ(drives[2].id, Guard::id("d", vols + "/Stick"));
}

// Traced on the manual clock: both tools run once at 0 s, and a second call reuses both answers.
// At 31 s only hdiutil reruns, so the disk-image answer lasts more than 30 s but less than 31 s.
// At 60 s tmutil reruns. hdiutil does not, because its answer was refreshed at 31 s and is only 29
// s old.
TEST_F(DrivesTest, ToolsRunAtMostOncePerLifetime) {
    clock::Manual manual;
    volumes->set({drive("Work")});
    Drives::connected();
    Drives::connected();
    EXPECT_EQ(runs("tmutil"), 1u);
    EXPECT_EQ(runs("hdiutil"), 1u);

    manual.advance(31s); // the disk-image list is stale, the backup list is not
    Drives::connected();
    EXPECT_EQ(runs("tmutil"), 1u);
    EXPECT_EQ(runs("hdiutil"), 2u);

    manual.advance(29s); // 60 seconds after the first run: the backup list is stale too
    Drives::connected();
    EXPECT_EQ(runs("tmutil"), 2u);
    EXPECT_EQ(runs("hdiutil"), 2u);
}

// The root and a folder outside the volume roots are no candidates, so neither tool is asked. On
// Linux a real USB drive is listed, yet the tools still never run.
TEST_F(DrivesTest, ToolsDoNotRunWithoutACandidateOrOnLinux) {
    volumes->set({volume("/"), volume(root + "/elsewhere")});
    EXPECT_TRUE(Drives::connected().empty());
    EXPECT_EQ(runs("tmutil") + runs("hdiutil"), 0u);

    install(platform::Profile::Linux);
    fs::create_directories(root + "/media/ann/USB");
    volumes->set({volume(root + "/media/ann/USB")});
    EXPECT_EQ(connectedPaths(), (std::vector<std::string>{root + "/media/ann/USB"}));
    EXPECT_TRUE(Drives::timeMachinePaths().empty());
    EXPECT_EQ(runs("tmutil") + runs("hdiutil"), 0u);
}

// tmutil fails with text output and hdiutil exits cleanly with no output. Neither yields mount
// points, so both drives stay listed rather than being hidden.
TEST_F(DrivesTest, AFailingToolHidesNothing) {
    writeFile(root + "/bin/tmutil", "#!/bin/sh\necho 'No destinations configured.'\nexit 1\n");
    writeFile(root + "/bin/hdiutil", "#!/bin/sh\nexit 0\n");
    volumes->set({drive("BackUpFast"), drive("Installer")});
    EXPECT_EQ(connectedPaths(), (std::vector<std::string>{vols + "/BackUpFast", vols + "/Installer"}));
}

// The first call blocks inside tmutil until the release file appears. Polling runs() makes sure
// the script has started before the second call begins, so the second must wait for the answer
// already being fetched.
TEST_F(DrivesTest, TheLockIsFreeWhileAToolRunsAndOthersWaitForItsAnswer) {
    std::string release = root + "/release";
    replay("tmutil", fixtures + "tmutil-destinationinfo-X-network-and-local.plist", release);
    fs::create_directories(home + "/Projects");

    auto first = std::async(std::launch::async, [] { return Drives::timeMachinePaths(); });
    while (runs("tmutil") == 0)
        std::this_thread::sleep_for(10ms);
    auto second = std::async(std::launch::async, [] { return Drives::timeMachinePaths(); });

    // Picking a folder takes the same lock; it must not wait for the tool.
    auto picked = std::async(std::launch::async, [&] { return Drives::choose(home + "/Projects"); });
    ASSERT_EQ(picked.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(picked.get().target);

    // Releasing the script lets both waiting calls finish with the same set. The count of 1 shows
    // the second call reused the first call's run.
    writeFile(release, "");
    std::set<std::string> expected{vols + "/BackUpFast"};
    EXPECT_EQ(first.get(), expected);
    EXPECT_EQ(second.get(), expected);
    EXPECT_EQ(runs("tmutil"), 1u);
}

// ---- the page's list ----

TEST_F(DrivesTest, ListGivesIdsInclusionAndSizes) {
    // Saving Work's UUID in scanDrives is what makes its entry included.
    ASSERT_TRUE(Store::saveSettings({{"scanDrives", Json::array({uuidWork})}}));
    auto work = drive("Work", uuidWork);
    // Sizes are shown in millions of bytes, rounded to one decimal. 2,000,000,000,000 bytes shows
    // as 2000000.0 and 1,234,567,890 shows as 1234.6.
    work.totalBytes = 2'000'000'000'000;
    work.freeBytes = 1'234'567'890;
    auto photos = drive("Photos", uuidPhotos);
    photos.freeBytes = 50'000;
    photos.totalBytes = 49'999;
    auto stick = drive("Stick");
    auto fat = drive("FAT", "1234-ABCD");
    volumes->set({work, photos, stick, fat});

    Json drives = Drives::list()["drives"];
    ASSERT_EQ(drives.size(), 4u);
    EXPECT_EQ(drives[0], (Json{{"id", Guard::id("d", uuidWork)},
                               {"name", "Work"},
                               {"readOnly", false},
                               {"network", false},
                               {"included", true},
                               {"canInclude", true},
                               {"uuid", uuidWork},
                               {"total", 2'000'000.0},
                               {"free", 1234.6}}));
    EXPECT_EQ(drives[1]["included"], false);
    EXPECT_EQ(drives[1]["canInclude"], true);
    // 50,000 bytes is 0.05, which rounds up to 0.1. 49,999 is 0.049999, which rounds down to 0.0,
    // even though total is now below free.
    EXPECT_EQ(drives[1]["free"], 0.1);
    EXPECT_EQ(drives[1]["total"], 0.0);
    // Without a UUID the id is over the path, and the drive cannot be part of a full scan.
    EXPECT_EQ(drives[2]["id"], Guard::id("d", vols + "/Stick"));
    EXPECT_EQ(drives[2]["canInclude"], false);
    EXPECT_EQ(drives[2]["included"], false);
    // A UUID the scanDrives setting cannot hold is not offered for inclusion either.
    EXPECT_EQ(drives[3]["canInclude"], false);
    EXPECT_EQ(drives[3]["included"], false);
}

// ---- picked folders ----

TEST_F(DrivesTest, PickedFolderBecomesATargetAndLeavesTheListOnceDeleted) {
    // The fake picker returns the preset answer and records each prompt it was shown.
    fs::create_directories(home + "/Projects");
    picker->setAnswer(home + "/Projects");
    auto picked = Drives::pickFolder();
    ASSERT_TRUE(picked.target);
    EXPECT_FALSE(picked.message);
    EXPECT_EQ(picker->prompts(), (std::vector<std::string>{"Scan This Folder"}));
    const auto& t = *picked.target;
    EXPECT_EQ(t.id, Guard::id("f", home + "/Projects"));
    EXPECT_EQ(t.name, "Projects");
    EXPECT_EQ(t.path, home + "/Projects");
    EXPECT_EQ(t.kind, "folder");
    EXPECT_FALSE(t.readOnly);

    // Folders under home are shown with their home prefix as ~.
    EXPECT_EQ(Drives::list()["folders"],
              (Json::array({{{"id", t.id}, {"name", "Projects"}, {"where", "~/Projects"}}})));
    ASSERT_TRUE(Drives::target(t.id));

    // The folder is removed, not the entry, so the list and target() both check the folder on disk
    // each time.
    fs::remove(home + "/Projects");
    EXPECT_TRUE(Drives::list()["folders"].empty());
    EXPECT_FALSE(Drives::target(t.id));
}

TEST_F(DrivesTest, PickingRefusesFoldersOutsideHomeAndDrivesOrInsideNeverTouchTrees) {
    std::string cloud = home + "/Library/Mobile Documents/com~apple~CloudDocs/Notes";
    std::string keychains = home + "/Library/Keychains/ABC";
    // The same tree in other letters, as a real folder: refused by the folded comparison, not because
    // it is missing.
    std::string cloudShouting = home + "/LIBRARY/mobile documents/com~apple~CloudDocs/Notes";
    std::string outside = root + "/elsewhere";
    fs::create_directories(cloud);
    fs::create_directories(cloudShouting);
    fs::create_directories(keychains);
    fs::create_directories(outside);
    fs::create_directories(home + "/Real");
    fs::create_directory_symlink(home + "/Real", home + "/Shortcut");
    fs::create_directories(home + "/Real/Inner");
    writeFile(home + "/notes.txt", "x");
    std::string message(Drives::notThatFolderMessage);

    // Refused paths include cloud and keychain trees in any case, a folder outside home and
    // drives, and paths through a link. A plain file, a missing folder, a trailing slash and a
    // relative path are refused too. Each gets the same message, and none is added to the list.
    for (const std::string& path :
         {cloud, cloudShouting, keychains, outside, home + "/Shortcut/Inner", home + "/Shortcut",
          home + "/notes.txt", home + "/Missing", home + "/Real/", std::string("relative/path")}) {
        auto picked = Drives::choose(path);
        EXPECT_FALSE(picked.target) << path;
        EXPECT_EQ(picked.message, message) << path;
    }
    EXPECT_TRUE(Drives::list()["folders"].empty());
    EXPECT_TRUE(Drives::choose(home + "/Real/Inner").target); // the same folder, reached without the link
}

TEST_F(DrivesTest, PickerCancelAndOddNames) {
    // The picker has no answer set, which counts as a cancel: no target and no message.
    auto cancelled = Drives::pickFolder();
    EXPECT_FALSE(cancelled.target);
    EXPECT_FALSE(cancelled.message);

    // A 201-character folder name is shown as "Folder" instead.
    std::string longName(201, 'n');
    fs::create_directories(home + "/" + longName);
    auto picked = Drives::choose(home + "/" + longName);
    ASSERT_TRUE(picked.target);
    EXPECT_EQ(picked.target->name, "Folder");

    auto whole = Drives::choose(home); // the home folder itself lies inside the home folder
    ASSERT_TRUE(whole.target);
    // Index 1 because the long-named folder was picked first.
    EXPECT_EQ(Drives::list()["folders"][1]["where"], "~");
}

TEST_F(DrivesTest, FolderOnADriveTakesTheDrivesReadOnlyFlag) {
    auto archive = drive("Archive");
    archive.readOnly = true;
    volumes->set({drive("Work"), archive});
    fs::create_directories(vols + "/Archive/Photos/2019");
    fs::create_directories(vols + "/Work/Photos");

    // The folder takes read-only from the drive it sits on, not from its own permissions.
    auto onArchive = Drives::choose(vols + "/Archive/Photos/2019");
    ASSERT_TRUE(onArchive.target);
    EXPECT_TRUE(onArchive.target->readOnly);
    auto onWork = Drives::choose(vols + "/Work/Photos");
    ASSERT_TRUE(onWork.target);
    EXPECT_FALSE(onWork.target->readOnly);
    // A folder on a drive is outside home, so its full path is shown.
    EXPECT_EQ(Drives::list()["folders"][0]["where"], vols + "/Archive/Photos/2019");

    // Unplugging the drive removes its folder from target() and from the list, while the Work
    // folder stays.
    volumes->set({drive("Work")}); // the archive drive is unplugged
    EXPECT_FALSE(Drives::target(onArchive.target->id));
    EXPECT_EQ(Drives::list()["folders"].size(), 1u);
}

// ---- targets ----

TEST_F(DrivesTest, TargetResolvesDriveIdsAndRefusesEverythingElse) {
    auto work = drive("Work", uuidWork);
    work.readOnly = true;
    volumes->set({work});
    auto t = Drives::target(Guard::id("d", uuidWork));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->name, "Work");
    EXPECT_EQ(t->path, vols + "/Work");
    EXPECT_EQ(t->kind, "drive");
    EXPECT_TRUE(t->readOnly);

    std::string valid = Guard::id("d", uuidWork);
    // Refused ids are plain words, empty, a drive that is not connected, a folder id for a folder
    // never picked, and a valid id with its first letter changed in case or replaced. Also refused
    // are a valid id with a character appended or cut to 16 characters, and 16-character bodies
    // made of A's or ending in g.
    for (const std::string& id :
         {std::string("mac"), std::string(), Guard::id("d", uuidPhotos), Guard::id("f", home),
          "D" + valid.substr(1), "x" + valid.substr(1), valid + "0", valid.substr(0, 16),
          "d" + std::string(16, 'A'), "d" + std::string(15, '0') + "g"})
        EXPECT_FALSE(Drives::target(id)) << id;
}

TEST_F(DrivesTest, ReadProblemNamesThePrivacySwitch) {
    auto share = drive("Share");
    share.fsType = "smbfs";
    volumes->set({drive("Work"), share});
    // The fields are id, name, path, kind and read-only, in that order. A drive that can be listed
    // has no problem.
    EXPECT_FALSE(Drives::readProblem({"d1", "Work", vols + "/Work", "drive", false}));

    // A folder that cannot be listed (here: it is gone).
    EXPECT_EQ(
        Drives::readProblem({"f1", "Photos", vols + "/Work/Photos", "folder", false}),
        "macOS didn't let Larkspin read Photos, so nothing was scanned. Open System Settings \u203a Privacy "
        "& "
        "Security \u203a Files and Folders \u203a Larkspin, switch on Removable Volumes, then scan again.");
    EXPECT_EQ(
        Drives::readProblem({"f2", "Music", vols + "/Share/Music", "folder", false}),
        "macOS didn't let Larkspin read Music, so nothing was scanned. Open System Settings \u203a Privacy & "
        "Security \u203a Files and Folders \u203a Larkspin, switch on Network Volumes, then scan again.");

    // Linux has no privacy switches, so the message only points at account permissions.
    install(platform::Profile::Linux);
    EXPECT_EQ(
        Drives::readProblem({"f1", "Photos", root + "/media/ann/USB/Photos", "folder", false}),
        "Larkspin couldn't read Photos, so nothing was scanned. Check that your user account may open it, "
        "then scan again.");
}

// ---- drive paths for the cleaner ----

TEST_F(DrivesTest, WritableDriveSkipsTheDrivesOwnFoldersInAnyLetterCase) {
    auto archive = drive("Archive");
    archive.readOnly = true;
    volumes->set({drive("Work", uuidWork), archive, drive("BackUpFast")});

    // A file on a writable drive returns that drive with its UUID-based id. A file whose name only
    // starts like a system folder, deeper down, is still allowed.
    auto found = Drives::writableDrive(vols + "/Work/old.zip");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, vols + "/Work");
    EXPECT_EQ(found->id, Guard::id("d", uuidWork));
    EXPECT_TRUE(Drives::writableDrive(vols + "/Work/Projects/.Spotlight-V100.txt"));

    // The drive's own system folders and backup folder are refused in any letter case, and so is
    // anything inside them.
    for (std::string_view below :
         {"/.Spotlight-V100/Store-V2", "/.SPOTLIGHT-V100/x", "/.spotlight-v100", "/.Trashes/501/a",
          "/.fseventsd/0001", "/.DocumentRevisions-V100/x", "/.TemporaryItems/x", "/Backups.backupdb/Mac"})
        EXPECT_FALSE(Drives::writableDrive(vols + "/Work" + std::string(below))) << below;
    EXPECT_FALSE(Drives::writableDrive(vols + "/Work"));               // the root itself
    EXPECT_FALSE(Drives::writableDrive(vols + "/Archive/old.zip"));    // read-only
    EXPECT_FALSE(Drives::writableDrive(vols + "/BackUpFast/old.zip")); // a Time Machine disk
    EXPECT_FALSE(Drives::writableDrive(vols + "/Elsewhere/old.zip"));
    EXPECT_FALSE(Drives::writableDrive("relative/old.zip"));
}

TEST_F(DrivesTest, DriveTrashFolders) {
    auto archive = drive("Archive");
    archive.readOnly = true;
    auto work = drive("Work");
    volumes->set({work, archive});
    std::string uid = std::to_string(getuid());
    // trashFolder needs only the drive's path, so a bare Drive with just the path set is enough.
    Drives::Drive workDrive;
    workDrive.path = vols + "/Work";
    EXPECT_EQ(Drives::trashFolder(workDrive), vols + "/Work/.Trashes/" + uid);

    // isDriveTrash needs the folder to exist and the exact path, without a trailing slash. The
    // .Trashes parent does not count, nor does the same folder on a read-only drive.
    EXPECT_FALSE(Drives::isDriveTrash(vols + "/Work/.Trashes/" + uid)); // not there yet
    fs::create_directories(vols + "/Work/.Trashes/" + uid);
    EXPECT_TRUE(Drives::isDriveTrash(vols + "/Work/.Trashes/" + uid));
    EXPECT_FALSE(Drives::isDriveTrash(vols + "/Work/.Trashes/" + uid + "/"));
    EXPECT_FALSE(Drives::isDriveTrash(vols + "/Work/.Trashes"));
    fs::create_directories(vols + "/Archive/.Trashes/" + uid);
    EXPECT_FALSE(Drives::isDriveTrash(vols + "/Archive/.Trashes/" + uid)); // read-only drive

    fs::create_directories(vols + "/Other");
    fs::create_directories(root + "/trash-elsewhere");
    fs::create_directories(vols + "/Other/.Trashes");
    // Here the uid folder is a link to a folder outside the drive, so the real folder is never on
    // the drive.
    fs::create_directory_symlink(root + "/trash-elsewhere", vols + "/Other/.Trashes/" + uid);
    volumes->set({work, drive("Other")});
    EXPECT_FALSE(Drives::isDriveTrash(vols + "/Other/.Trashes/" + uid)); // a link is not the Trash

    install(platform::Profile::Linux);
    // On Linux the Trash is .Trash-uid/files at the drive root.
    fs::create_directories(root + "/media/ann/USB/.Trash-" + uid + "/files");
    volumes->set({volume(root + "/media/ann/USB")});
    EXPECT_TRUE(Drives::isDriveTrash(root + "/media/ann/USB/.Trash-" + uid + "/files"));
}

TEST_F(DrivesTest, Tilde) {
    struct Case {
        std::string path, shown;
    };
    // ~ replaces home only at a whole component, so home followed by "x" is left alone. Paths
    // outside home, "/" and the empty string come back unchanged.
    for (const auto& c : std::vector<Case>{{home, "~"},
                                           {home + "/Documents/a b.txt", "~/Documents/a b.txt"},
                                           {home + "x/Documents", home + "x/Documents"},
                                           {vols + "/Work", vols + "/Work"},
                                           {"/", "/"},
                                           {"", ""}})
        EXPECT_EQ(Drives::tilde(c.path), c.shown) << c.path;
}

} // namespace
