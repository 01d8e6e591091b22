#include "platform/moves.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace larkspin;
namespace fs = std::filesystem;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Runs each test once with the walk the kernel offers (openat2 where it has it) and once name by name,
// and with renameat2's exclusive rename and without it.
struct Mode {
    const char* name;
    platform::MoveModes modes;
};

class Moves : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/larkspin-moves-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        ASSERT_NE(realpath(pattern, real), nullptr);
        root = real;
        platform::setMoveModesForTesting(GetParam().modes);
    }
    void TearDown() override {
        platform::setMoveModesForTesting({});
        fs::remove_all(root);
    }
    std::string root;
};

const Mode modes[] = {
    {"KernelWalk", {false, false}},
    {"StepWalk", {true, false}},
    {"KernelWalkNoExclusiveRename", {false, true}},
    {"StepWalkNoExclusiveRename", {true, true}},
};

INSTANTIATE_TEST_SUITE_P(AllWalks, Moves, ::testing::ValuesIn(modes),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_P(Moves, ALinkAtAnyLevelStopsTheMoveOnEitherSide) {
    // home/a/b/c/item is to move to home/to/x/y/item. One level at a time, a folder on either way is
    // replaced by a link to a copy of it outside home holding the same names: the move must fail with
    // ELOOP and nothing outside may move or arrive.
    const std::string home = root + "/home", outside = root + "/outside";
    const std::vector<std::string> fromLevels = {"a", "a/b", "a/b/c"}, toLevels = {"to", "to/x", "to/x/y"};
    struct Case {
        bool sourceSide;
        std::string level;
    };
    std::vector<Case> cases;
    for (const auto& l : fromLevels) cases.push_back({true, l});
    for (const auto& l : toLevels) cases.push_back({false, l});
    for (const auto& c : cases) {
        fs::remove_all(home);
        fs::remove_all(outside);
        writeFile(home + "/a/b/c/item", "inside");
        fs::create_directories(home + "/to/x/y");
        // The outside copy of the level, with an item of its own where the swapped path would find one.
        fs::create_directories(outside);
        fs::rename(home + "/" + c.level, outside + "/moved-away");
        if (c.sourceSide) {
            writeFile(outside + "/moved-away" + std::string("/a/b/c/item").substr(c.level.size() + 1), "outside");
        }
        fs::create_directory_symlink(outside + "/moved-away", home + "/" + c.level);
        auto before = fs::recursive_directory_iterator(outside);
        std::size_t entriesBefore = std::distance(before, fs::recursive_directory_iterator());

        int rc = platform::moveItem(home + "/a/b/c/item", home + "/to/x/y/item");
        EXPECT_EQ(rc, ELOOP) << c.level << (c.sourceSide ? " (from)" : " (to)");
        auto after = fs::recursive_directory_iterator(outside);
        EXPECT_EQ(static_cast<std::size_t>(std::distance(after, fs::recursive_directory_iterator())), entriesBefore)
            << c.level;
        if (c.sourceSide)
            EXPECT_EQ(readFile(outside + "/moved-away" + std::string("/a/b/c/item").substr(c.level.size() + 1)),
                      "outside");
        else
            EXPECT_EQ(readFile(home + "/a/b/c/item"), "inside");

        int error = 0;
        EXPECT_FALSE(platform::openFolder(home + "/" + c.level, &error)) << c.level;
        EXPECT_EQ(error, ELOOP) << c.level;
        EXPECT_EQ(platform::folderId(home + "/" + c.level), std::nullopt) << c.level;
    }
}

TEST_P(Moves, AFolderSwappedAfterTheCheckIsRefused) {
    // The check approved home/c and home/to; then each is renamed away and another real folder (no
    // link) takes its name. The walk alone would pass; the device and inode do not.
    const std::string home = root + "/home";
    writeFile(home + "/c/item", "approved");
    fs::create_directories(home + "/to");
    const platform::Approved approved{platform::folderId(home + "/c"), platform::folderId(home + "/to")};
    ASSERT_TRUE(approved.from && approved.to);

    fs::rename(home + "/c", home + "/c-approved");
    writeFile(home + "/c/item", "swapped in");
    EXPECT_EQ(platform::moveItem(home + "/c/item", home + "/to/item", approved), ESTALE);
    EXPECT_EQ(readFile(home + "/c/item"), "swapped in");
    EXPECT_FALSE(exists(home + "/to/item"));

    fs::remove_all(home + "/c");
    fs::rename(home + "/c-approved", home + "/c");
    fs::rename(home + "/to", home + "/to-approved");
    fs::create_directories(home + "/to");
    EXPECT_EQ(platform::moveItem(home + "/c/item", home + "/to/item", approved), ESTALE);
    EXPECT_FALSE(exists(home + "/to/item"));
    EXPECT_FALSE(exists(home + "/to-approved/item"));

    // Back in place, the approved folders move the item.
    fs::remove_all(home + "/to");
    fs::rename(home + "/to-approved", home + "/to");
    EXPECT_EQ(platform::moveItem(home + "/c/item", home + "/to/item", approved), 0);
    EXPECT_EQ(readFile(home + "/to/item"), "approved");
}

TEST_P(Moves, DotPiecesAreRefusedEvenWhereTheyWouldResolve) {
    // Every path below names an existing folder if "." and ".." were followed; the walk goes only down.
    fs::create_directories(root + "/a/b");
    writeFile(root + "/a/b/item", "x");
    for (const std::string& path : {root + "/a/b/../b", root + "/a/./b", root + "/a/b/..", root + "/./a"}) {
        int error = 0;
        EXPECT_FALSE(platform::openFolder(path, &error)) << path;
        EXPECT_EQ(error, EINVAL) << path;
    }
    EXPECT_EQ(platform::moveItem(root + "/a/b/../b/item", root + "/a/item"), EINVAL);
    EXPECT_EQ(platform::moveItem(root + "/a/b/item", root + "/a/b/.."), EINVAL);
    EXPECT_EQ(platform::moveItem("a/b/item", root + "/a/item"), EINVAL);
    EXPECT_TRUE(exists(root + "/a/b/item"));

    auto a = platform::openFolder(root + "/a");
    ASSERT_TRUE(a);
    for (const char* relative : {"../a", "b/../..", "/tmp"}) {
        int error = 0;
        EXPECT_FALSE(platform::openFolderBeneath(a, relative, &error)) << relative;
        EXPECT_EQ(error, EINVAL) << relative;
    }
    // Empty pieces are only separators.
    auto b = platform::openFolder(root + "//a///b/");
    ASSERT_TRUE(b);
    EXPECT_EQ(b.path(), root + "/a/b");
    EXPECT_EQ(b.id(), platform::openFolderBeneath(a, "b").id());
}

TEST_P(Moves, NothingIsReplacedAndALinkMovesItself) {
    fs::create_directories(root + "/from");
    fs::create_directories(root + "/to");
    writeFile(root + "/from/file", "new");
    writeFile(root + "/to/file", "old");
    fs::create_directories(root + "/from/folder/inner");
    fs::create_directories(root + "/to/folder");
    EXPECT_EQ(platform::moveItem(root + "/from/file", root + "/to/file"), EEXIST);
    EXPECT_EQ(platform::moveItem(root + "/from/folder", root + "/to/folder"), EEXIST);
    EXPECT_EQ(readFile(root + "/to/file"), "old");
    EXPECT_EQ(readFile(root + "/from/file"), "new");
    EXPECT_TRUE(fs::is_directory(root + "/from/folder/inner"));

    EXPECT_EQ(platform::moveItem(root + "/from/file", root + "/to/file 2"), 0);
    EXPECT_EQ(platform::moveItem(root + "/from/folder", root + "/to/folder 2"), 0);
    EXPECT_EQ(readFile(root + "/to/file 2"), "new");
    EXPECT_TRUE(fs::is_directory(root + "/to/folder 2/inner"));
    EXPECT_FALSE(exists(root + "/from/file"));

    // The item itself may be a link: the link moves, what it points to stays.
    writeFile(root + "/target/keep", "k");
    fs::create_directory_symlink(root + "/target", root + "/from/link");
    EXPECT_EQ(platform::moveItem(root + "/from/link", root + "/to/link"), 0);
    EXPECT_TRUE(fs::is_symlink(root + "/to/link"));
    EXPECT_EQ(readFile(root + "/target/keep"), "k");
}

TEST_P(Moves, OwnFoldersAreMadeWithTheirModeAndNeverThroughALink) {
    mode_t old = umask(077);
    auto parent = platform::openFolder(root);
    ASSERT_TRUE(parent);
    int error = 0;
    auto shared = platform::ownFolderIn(parent, "drop", 01333, &error);
    ASSERT_TRUE(shared) << error;
    auto made = platform::ownFolder(root + "/x/y/z", 0755, true, &error);
    umask(old);
    ASSERT_TRUE(made) << error;
    struct stat st {};
    ASSERT_EQ(lstat((root + "/drop").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01333u);
    ASSERT_EQ(lstat((root + "/x/y/z").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(made.id(), platform::folderId(root + "/x/y/z"));
    // Without makeAbove, nothing above the last folder is made.
    EXPECT_FALSE(platform::ownFolder(root + "/p/q", 0700, false, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(exists(root + "/p"));

    fs::create_directories(root + "/elsewhere");
    fs::create_directory_symlink(root + "/elsewhere", root + "/link");
    writeFile(root + "/file", "f");
    struct Case {
        std::string path;
        int error;
    } cases[] = {
        {root + "/link", ELOOP},                 // the folder itself is a link
        {root + "/link/inside", ELOOP},          // a link above it
        {root + "/file", ENOTDIR},               // not a folder
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(platform::ownFolder(c.path, 0700, true, &error)) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
    }
    EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));

    if (getuid() == 0) {
        // Another user's folder is not ours to hold the Trash in.
        fs::create_directories(root + "/theirs");
        ASSERT_EQ(chown((root + "/theirs").c_str(), 65534, 65534), 0);
        EXPECT_FALSE(platform::ownFolderIn(parent, "theirs", 0700, &error));
        EXPECT_EQ(error, EPERM);
    }
}

TEST_P(Moves, MissingFoldersAreMadeButNeverThroughALink) {
    int error = 0;
    auto made = platform::makeFolders(root + "/put/back/here", 0755, &error);
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(made.id(), platform::folderId(root + "/put/back/here"));
    EXPECT_EQ(platform::makeFolders(root + "/put/back", 0755).id(), platform::folderId(root + "/put/back"));

    // A link on the way: nothing is made behind it.
    fs::create_directories(root + "/elsewhere");
    fs::create_directory_symlink(root + "/elsewhere", root + "/put/link");
    EXPECT_FALSE(platform::makeFolders(root + "/put/link/a/b", 0755, &error));
    EXPECT_EQ(error, ELOOP);
    EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
    writeFile(root + "/put/file", "f");
    EXPECT_FALSE(platform::makeFolders(root + "/put/file/a", 0755, &error));
    EXPECT_EQ(error, ENOTDIR);

    // Whether a place is taken is asked the same way: through a link there is no answer at all.
    writeFile(root + "/elsewhere/taken", "t");
    EXPECT_EQ(platform::entryExists(root + "/put/link/taken"), std::nullopt);
    EXPECT_EQ(platform::entryExists(root + "/put/link"), true); // the link itself is something
    EXPECT_EQ(platform::entryExists(root + "/put/file"), true);
    EXPECT_EQ(platform::entryExists(root + "/put/free"), false);
    EXPECT_EQ(platform::entryExists(root + "/missing/folder/free"), false);
    EXPECT_EQ(platform::entryExists(root + "/put/file/below"), std::nullopt);

    if (getuid() == 0) {
        // Putting back into a folder that belongs to someone else is allowed; only the walk is checked.
        fs::create_directories(root + "/theirs");
        ASSERT_EQ(chown((root + "/theirs").c_str(), 65534, 65534), 0);
        EXPECT_TRUE(platform::makeFolders(root + "/theirs/sub", 0755));
    }
}

TEST(MovesKernel, TheKernelWalkIsUsedWhereItExists) {
    // Not an assertion about this machine: both answers are valid, and the suite above runs either way.
    // What must hold: asking twice gives the same answer, and the step walk finds the same folder.
    bool first = platform::kernelWalksWithOpenat2();
    EXPECT_EQ(platform::kernelWalksWithOpenat2(), first);
    auto kernel = platform::folderId("/tmp");
    platform::setMoveModesForTesting({true, false});
    auto steps = platform::folderId("/tmp");
    platform::setMoveModesForTesting({});
    EXPECT_EQ(kernel, steps);
    std::cout << "[ walk    ] " << (first ? "openat2 with RESOLVE_NO_SYMLINKS" : "openat with O_NOFOLLOW, name by name")
              << "\n";
}

} // namespace
