/*
 * Tests the trash helpers: name numbering and shortening, percent-encoding of recorded paths, and
 * moveToTrash for the Mac and Linux profiles. TrashTest builds a temporary home under a realpath'd
 * /tmp folder, derives both profiles' Places from it and pins the Linux data and Trash folders
 * inside that home. TearDown detaches any scratch mount before removing the tree. Each test
 * arranges files, links and folders, calls moveToTrash, and compares where the item landed, what
 * the .trashinfo holds, and the errno reported. For failed moves it also checks that the item and
 * every outside folder are left untouched.
 */
#include "platform/trash.hpp"

#include "base/text.hpp"
#include "platform/services.hpp"
#include "scan/guard.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace larkspin;
namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, because
// nothing is inserted into the buffer.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    // Missing parent folders are created first, so a test can write a deep path in one call; an
    // existing file is truncated.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat rather than stat: a link is never followed, so it counts as present even when its
    // target is gone.
    return lstat(path.c_str(), &st) == 0;
}

class TrashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/larkspin-trash-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        // realpath resolves any link in the temporary folder's path, so expected paths built from
        // root compare equal to the resolved paths moveToTrash reports.
        ASSERT_NE(realpath(pattern, real), nullptr);
        root = real;
        home = root + "/home";
        fs::create_directories(home);
        mac = platform::placesFor(platform::Profile::Mac, home);
        linuxPlaces = platform::placesFor(platform::Profile::Linux, home);
        // The machine's own XDG variables must not lead out of the temporary home.
        linuxPlaces.dataDir = home + "/.local/share/larkspin";
        linuxPlaces.trashDir = home + "/.local/share/Trash/files";
        linuxPlaces.trashInfoDir = home + "/.local/share/Trash/info";
    }
    void TearDown() override {
        // MNT_DETACH detaches the scratch drive lazily even if something still uses it; this must
        // come before remove_all walks the tree.
        if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
        fs::remove_all(root);
    }

    // A separate file system inside the temporary folder, for items on "another drive". Needs the
    // right to mount; the test is skipped without it.
    bool mountDrive(const std::string& where) {
        fs::create_directories(where);
        // A tmpfs with a 4 MB size limit and mode 0755 is a different device from the home, which
        // is what sends items on it to that drive's own Trash.
        if (mount("tmpfs", where.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) return false;
        mounted = where;
        return true;
    }

    std::string root, home, mounted;
    platform::Places mac, linuxPlaces;
};

TEST(TrashNames, NumberGoesBeforeTheExtension) {
    struct Case {
        const char* name;
        int attempt;
        const char* expected;
    } cases[] = {
        {"file.txt", 1, "file.txt"},      {"file.txt", 2, "file 2.txt"},
        {"file.txt", 12, "file 12.txt"},  {"archive.tar.gz", 2, "archive.tar 2.gz"},
        {"Notes", 3, "Notes 3"},          {".profile", 2, ".profile 2"},
        {"Old App.app", 2, "Old App 2.app"},
    };
    // Attempt 1 keeps the name. Later attempts insert " N" before the last dot only, so
    // archive.tar.gz becomes "archive.tar 2.gz", while ".profile", whose only dot is first, gets
    // the number at the end.
    for (const auto& c : cases) EXPECT_EQ(platform::trashName(c.name, c.attempt), c.expected) << c.name;
}

TEST(TrashNames, LongNamesAreShortenedAtACharacterBoundary) {
    std::string stem;
    for (int i = 0; i < 125; ++i) stem += "\xC3\xA9"; // 250 bytes of "é"
    std::string name = stem + ".txt";
    // The name is 250 + 4 = 254 bytes, and inserting " 2" makes 256, one over 255. The stem must
    // therefore shrink, and dropping a single byte would split a two-byte é, so a whole character
    // goes and the result stays valid UTF-8.
    std::string second = platform::trashName(name, 2);
    EXPECT_LE(second.size(), 255u);
    EXPECT_TRUE(text::isValidUtf8(second));
    EXPECT_EQ(second.substr(second.size() - 6), " 2.txt");
    // The third argument lowers the length limit, here to 245 bytes.
    EXPECT_LE(platform::trashName(name, 2, 245).size(), 245u);
}

TEST(TrashNames, PathsArePercentEncodedByteWise) {
    // Every byte outside the kept set becomes %XX in upper-case hex, so é's two UTF-8 bytes become
    // %C3%A9 and a space becomes %20; slashes stay.
    EXPECT_EQ(platform::percentEncodePath("/home/ann/My file \xC3\xA9.txt"),
              "/home/ann/My%20file%20%C3%A9.txt");
    // The characters '%', '#', '?' and '+' are encoded, while '~', '_', '-' and '.' pass through
    // unchanged.
    EXPECT_EQ(platform::percentEncodePath("/a%b#c?d+e~f_g-h.i"), "/a%25b%23c%3Fd%2Be~f_g-h.i");
}

TEST(TrashNames, RecordedPathsDecodeAndBrokenEscapesAreNoPath) {
    const std::string odd = "/home/ann/My file \xC3\xA9 %+#.txt";
    EXPECT_EQ(platform::percentDecodePath(platform::percentEncodePath(odd)), odd);
    // Lower- and upper-case hex digits both decode, and an encoded slash decodes to a real slash.
    EXPECT_EQ(platform::percentDecodePath("a%2fb%2Fc"), "a/b/c");
    // A '%' not followed by two hex digits makes the whole result nullopt instead of being kept
    // literally.
    for (const char* broken : {"%", "a%2", "%zz", "a%g0"})
        EXPECT_EQ(platform::percentDecodePath(broken), std::nullopt) << broken;
}

TEST_F(TrashTest, MacMovesIntoTheHomeTrashUnderFreeNames) {
    std::string file = home + "/Documents/file.txt";
    std::vector<std::string> landed;
    // The same path is trashed three times, and each time the earlier copies hold the name, so the
    // numbers climb to 2 and then 3.
    for (const char* content : {"one", "two", "three"}) {
        writeFile(file, content);
        auto r = platform::moveToTrash(mac, file);
        ASSERT_TRUE(r.ok()) << r.message();
        EXPECT_FALSE(exists(file));
        EXPECT_EQ(readFile(r.value()), content);
        landed.push_back(r.value());
    }
    EXPECT_EQ(landed, (std::vector<std::string>{home + "/.Trash/file.txt", home + "/.Trash/file 2.txt",
                                                home + "/.Trash/file 3.txt"}));
    struct stat st {};
    ASSERT_EQ(stat((home + "/.Trash").c_str(), &st), 0);
    // Only the permission bits are compared: the Trash folder must be created owner-only.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A folder moves whole, and a taken name is never overwritten.
    fs::create_directories(home + "/Notes/inner");
    // A plain file already named Notes sits in the Trash, so the folder must take the next name.
    writeFile(home + "/.Trash/Notes", "an older item");
    auto r = platform::moveToTrash(mac, home + "/Notes");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value(), home + "/.Trash/Notes 2");
    EXPECT_TRUE(fs::is_directory(home + "/.Trash/Notes 2/inner"));
    EXPECT_EQ(readFile(home + "/.Trash/Notes"), "an older item");
}

TEST_F(TrashTest, LinuxWritesTheTrashInfoAndMovesTheItem) {
    const std::string name = "My file \xC3\xA9.txt";
    std::string file = home + "/docs/" + name;
    writeFile(file, "first");
    // The time is taken just before the move, so the recorded deletion time can be bounded on both
    // sides.
    std::time_t before = std::time(nullptr);
    auto r = platform::moveToTrash(linuxPlaces, file);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value(), linuxPlaces.trashDir + "/" + name);
    EXPECT_EQ(readFile(r.value()), "first");
    EXPECT_FALSE(exists(file));

    std::string info = readFile(linuxPlaces.trashInfoDir + "/" + name + ".trashinfo");
    // Path holds the absolute original path, percent-encoded, with the deletion time on the next
    // line.
    const std::string head =
        "[Trash Info]\nPath=" + root + "/home/docs/My%20file%20%C3%A9.txt\nDeletionDate=";
    ASSERT_EQ(info.substr(0, head.size()), head);
    std::string date = info.substr(head.size());
    ASSERT_EQ(date.size(), 20u); // "YYYY-MM-DDThh:mm:ss\n"
    EXPECT_EQ(date.back(), '\n');
    std::tm parts{};
    ASSERT_NE(strptime(date.c_str(), "%Y-%m-%dT%H:%M:%S", &parts), nullptr);
    parts.tm_isdst = -1;
    std::time_t written = std::mktime(&parts); // local time
    // One second of slack on each side covers a second boundary falling between the clock readings
    // and the time written.
    EXPECT_GE(written, before - 1);
    EXPECT_LE(written, std::time(nullptr) + 1);

    // The same name again gets the next free name, with its own .trashinfo.
    writeFile(file, "second");
    auto again = platform::moveToTrash(linuxPlaces, file);
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(again.value(), linuxPlaces.trashDir + "/My file \xC3\xA9 2.txt");
    EXPECT_TRUE(exists(linuxPlaces.trashInfoDir + "/My file \xC3\xA9 2.txt.trashinfo"));
}

TEST_F(TrashTest, LinuxSkipsANameHeldByAFileWithoutInfo) {
    // A file in files/ without its own .trashinfo still makes the name count as taken.
    writeFile(linuxPlaces.trashDir + "/report.pdf", "left behind by another program");
    writeFile(home + "/report.pdf", "ours");
    auto r = platform::moveToTrash(linuxPlaces, home + "/report.pdf");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value(), linuxPlaces.trashDir + "/report 2.pdf");
    EXPECT_EQ(readFile(linuxPlaces.trashDir + "/report.pdf"), "left behind by another program");
    // The .trashinfo that was written for the taken name was taken back.
    EXPECT_FALSE(exists(linuxPlaces.trashInfoDir + "/report.pdf.trashinfo"));
    EXPECT_TRUE(exists(linuxPlaces.trashInfoDir + "/report 2.pdf.trashinfo"));
}

TEST_F(TrashTest, FailureLeavesTheItemInPlace) {
    // Each arranges the temporary home (root, home, the linux files folder) so that the move must fail.
    using Arrange = std::function<void(const std::string&, const std::string&, const std::string&)>;
    struct Case {
        const char* what;
        bool linuxProfile;
        Arrange arrange;
    } cases[] = {
        {"mac: a file where the Trash folder belongs", false,
         [](const std::string&, const std::string& h, const std::string&) {
             writeFile(h + "/.Trash", "not a folder");
         }},
        {"mac: the Trash folder is a link", false,
         [](const std::string& r, const std::string& h, const std::string&) {
             fs::create_directories(r + "/elsewhere");
             fs::create_directory_symlink(r + "/elsewhere", h + "/.Trash");
         }},
        {"linux: the files folder is a link", true,
         [](const std::string& r, const std::string& h, const std::string& files) {
             fs::create_directories(r + "/elsewhere");
             fs::create_directories(h + "/.local/share/Trash/info");
             fs::create_directory_symlink(r + "/elsewhere", files);
         }},
        {"linux: the info folder is a link", true,
         [](const std::string& r, const std::string& h, const std::string&) {
             fs::create_directories(r + "/elsewhere");
             fs::create_directories(h + "/.local/share/Trash/files");
             fs::create_directory_symlink(r + "/elsewhere", h + "/.local/share/Trash/info");
         }},
        {"linux: a folder above the Trash is a link", true,
         [](const std::string& r, const std::string& h, const std::string&) {
             fs::create_directories(r + "/elsewhere");
             fs::create_directories(h + "/.local");
             fs::create_directory_symlink(r + "/elsewhere", h + "/.local/share");
         }},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty home, so one arrangement cannot leak into the next.
        fs::remove_all(home);
        fs::create_directories(home);
        // linuxPlaces.trashDir is passed as the files folder, so the link case replaces exactly
        // the path the Linux profile moves into.
        c.arrange(root, home, linuxPlaces.trashDir);
        std::string file = home + "/keep.txt";
        writeFile(file, "still here");
        // error starts at 0, so a non-zero value proves that moveToTrash set it.
        int error = 0;
        auto r = platform::moveToTrash(c.linuxProfile ? linuxPlaces : mac, file, &error);
        EXPECT_FALSE(r.ok()) << c.what;
        EXPECT_NE(error, 0) << c.what;
        EXPECT_EQ(readFile(file), "still here") << c.what;
        // Nothing may land behind a link either: the outside folder must be absent or empty.
        EXPECT_TRUE(!fs::exists(root + "/elsewhere") || fs::is_empty(root + "/elsewhere")) << c.what;
        fs::remove_all(root + "/elsewhere");
    }
}

TEST_F(TrashTest, TheItemsFolderIsNeverReachedThroughALinkOrSwapped) {
    // The folder holding the item is a link to a folder outside home holding a file of the same name:
    // a move by path would take that file. Both profiles leave it where it is.
    fs::create_directories(root + "/outside/box");
    writeFile(root + "/outside/box/keep.txt", "outside");
    fs::create_directory_symlink(root + "/outside/box", home + "/box");
    // Both profiles must refuse with ELOOP and a message naming the link, whatever their Trash
    // layout.
    for (const auto* places : {&mac, &linuxPlaces}) {
        int error = 0;
        auto r = platform::moveToTrash(*places, home + "/box/keep.txt", &error);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(error, ELOOP);
        EXPECT_NE(r.message().find("a link stands on the way to it"), std::string::npos) << r.message();
        EXPECT_EQ(readFile(root + "/outside/box/keep.txt"), "outside");
    }
    EXPECT_FALSE(exists(mac.trashDir + "/keep.txt"));
    EXPECT_FALSE(exists(linuxPlaces.trashDir + "/keep.txt"));
    EXPECT_FALSE(exists(linuxPlaces.trashInfoDir + "/keep.txt.trashinfo"));

    // A real folder renamed into the approved folder's place after the check: the walk passes, the id
    // does not.
    fs::remove(home + "/box");
    writeFile(home + "/box/keep.txt", "approved");
    // folderId records the real folder's identity now. Passing it to moveToTrash later lets the
    // move tell this folder from any other folder that takes over its path.
    auto approved = platform::folderId(home + "/box");
    ASSERT_TRUE(approved);
    // The approved folder steps aside and the outside folder takes its path, so the path still
    // walks without any link.
    fs::rename(home + "/box", home + "/box-approved");
    fs::rename(root + "/outside/box", home + "/box");
    for (const auto* places : {&mac, &linuxPlaces}) {
        int error = 0;
        auto r = platform::moveToTrash(*places, home + "/box/keep.txt", &error, approved);
        EXPECT_FALSE(r.ok());
        // ESTALE marks the identity mismatch, unlike the ELOOP reported for a link.
        EXPECT_EQ(error, ESTALE);
        EXPECT_EQ(readFile(home + "/box/keep.txt"), "outside");
    }
    EXPECT_FALSE(exists(linuxPlaces.trashInfoDir + "/keep.txt.trashinfo"));
    // Its own folder back in place, the item moves.
    fs::rename(home + "/box", root + "/outside/box");
    fs::rename(home + "/box-approved", home + "/box");
    // The error pointer may be nullptr when the caller does not want the errno.
    auto r = platform::moveToTrash(linuxPlaces, home + "/box/keep.txt", nullptr, approved);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(readFile(r.value()), "approved");
}

TEST_F(TrashTest, MissingItemFailsWithTheSystemsReason) {
    int error = 0;
    auto r = platform::moveToTrash(mac, home + "/gone.txt", &error);
    ASSERT_FALSE(r.ok());
    // The errno of the failed lookup is passed on unchanged, and its strerror text appears in the
    // message.
    EXPECT_EQ(error, ENOENT);
    EXPECT_NE(r.message().find(std::strerror(ENOENT)), std::string::npos) << r.message();
}

TEST_F(TrashTest, LinuxFailedMoveTakesBackItsTrashInfo) {
    // The folder that holds the Trash cannot move into its own Trash; the rename fails after the
    // .trashinfo was written.
    fs::create_directories(linuxPlaces.trashDir);
    std::string share = home + "/.local/share";
    int error = 0;
    auto r = platform::moveToTrash(linuxPlaces, share, &error);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(fs::is_directory(share));
    // An empty info folder shows that the .trashinfo written before the failed rename was removed
    // again.
    EXPECT_TRUE(fs::is_empty(linuxPlaces.trashInfoDir));
}

TEST_F(TrashTest, ItemsOnAnotherDriveUseThatDrivesTrash) {
    std::string drive = root + "/drive";
    // Without the right to mount, the test is skipped rather than failed.
    if (!mountDrive(drive)) GTEST_SKIP() << "mounting a scratch file system needs CAP_SYS_ADMIN";
    const std::string uid = std::to_string(getuid());

    writeFile(drive + "/photos/a b.jpg", "mac");
    auto r = platform::moveToTrash(mac, drive + "/photos/a b.jpg");
    ASSERT_TRUE(r.ok()) << r.message();
    // The Mac profile uses .Trashes/<uid> at the drive's top and never creates the home Trash for
    // it.
    EXPECT_EQ(r.value(), drive + "/.Trashes/" + uid + "/a b.jpg");
    EXPECT_FALSE(exists(home + "/.Trash"));

    writeFile(drive + "/photos/a b.jpg", "linux");
    r = platform::moveToTrash(linuxPlaces, drive + "/photos/a b.jpg");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value(), drive + "/.Trash-" + uid + "/files/a b.jpg");
    EXPECT_EQ(readFile(drive + "/.Trash-" + uid + "/info/a b.jpg.trashinfo").substr(0, 35),
              "[Trash Info]\nPath=photos/a%20b.jpg\n");

    // A shared sticky .Trash at the top of the drive takes precedence, with a folder per user.
    fs::create_directories(drive + "/.Trash");
    // Mode 01777 makes the folder world-writable with the sticky bit, the form the shared folder
    // needs before it is used.
    chmod((drive + "/.Trash").c_str(), 01777);
    writeFile(drive + "/c.txt", "shared");
    r = platform::moveToTrash(linuxPlaces, drive + "/c.txt");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r.value(), drive + "/.Trash/" + uid + "/files/c.txt");
    EXPECT_EQ(readFile(drive + "/.Trash/" + uid + "/info/c.txt.trashinfo").substr(0, 29),
              "[Trash Info]\nPath=c.txt\nDelet");

    // Without a usable Trash on the drive the item stays where it is; it is never copied home.
    fs::remove_all(drive + "/.Trash");
    fs::remove_all(drive + "/.Trash-" + uid);
    // With the shared .Trash gone and a plain file where .Trash-<uid> belongs, the drive has no
    // Trash the move can use.
    writeFile(drive + "/.Trash-" + uid, "a file, not a folder");
    writeFile(drive + "/d.txt", "stays");
    r = platform::moveToTrash(linuxPlaces, drive + "/d.txt");
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(readFile(drive + "/d.txt"), "stays");
    EXPECT_FALSE(exists(linuxPlaces.trashDir + "/d.txt"));
}

TEST_F(TrashTest, TrashListSeesWhatWeTrashed) {
    // command -v returns non-zero when trash-list is not found on PATH, and system passes that
    // status back.
    if (system("command -v trash-list >/dev/null 2>&1") != 0) GTEST_SKIP() << "trash-cli is not installed";
    platform::Platform p;
    p.places = linuxPlaces;
    // These places are installed so the runner builds the tool's environment from them, and
    // install({}) clears them again right after the run.
    platform::install(p);
    const std::string file = home + "/docs/My file \xC3\xA9.txt";
    writeFile(file, "x");
    auto r = platform::moveToTrash(linuxPlaces, file);
    ASSERT_TRUE(r.ok()) << r.message();
    // The runner gives the tool our temporary home as HOME and no XDG variables, so it reads
    // home/.local/share/Trash.
    auto listed = Guard::run("/bin/sh", {"-c", "exec trash-list"}, std::chrono::seconds(30));
    platform::install({});
    EXPECT_EQ(listed.status, 0) << listed.output;
    // The listing shows each item's original path after a space and ends the line, so the decoded
    // path, é included, must appear exactly.
    EXPECT_NE(listed.output.find(" " + file + "\n"), std::string::npos) << listed.output;
}

} // namespace
