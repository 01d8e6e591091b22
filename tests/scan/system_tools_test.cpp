/*
 * Tests moving scanned paths to the Trash, emptying Trash folders, the Finder route, and the
 * sealed trash log that put back reads, for both the Mac and Linux profiles. Each test builds a
 * CleanWorld: a fresh temporary home, fake keychain, scripts, volumes and workspace services
 * installed as the platform, and a Registry holding the paths the last scan reported.
 * SystemTools::trash reaches that registry only through the two callbacks of found(), asking
 * whether a path was offered and forgetting what it moved. Tests that need missing rights fork a
 * child that drops to "nobody" when run as root and pipes its JSON answer back. TearDown
 * uninstalls the platform, resets Integrity and Vault, and reopens locked folders before removing
 * the tree.
 */
#include "scan/system_tools.hpp"

#include "store/registry.hpp"
#include "base/crypto.hpp"
#include "platform/fake/fake_keychain.hpp"
#include "platform/fake/fake_scripts.hpp"
#include "platform/fake/fake_volumes.hpp"
#include "platform/fake/fake_workspace.hpp"
#include "platform/services.hpp"
#include "platform/trash.hpp"
#include "scan/drives.hpp"
#include "scan/guard.hpp"
#include "store/integrity.hpp"
#include "store/store.hpp"
#include "store/vault.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace larkspin;
namespace fs = std::filesystem;
using platform::Profile;
using Finder = platform::fake::FakeScripts::Finder;

namespace {

// The ordinary user the tests switch to when they run as root.
constexpr uid_t nobody = 65534;

// Copies the whole file byte for byte; a path that cannot be opened gives an empty string, since
// the stream then has nothing to copy.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes every missing parent folder first, so a test can write a deep path such as a/b/c.txt in
// one call; an existing file is truncated and rewritten.
void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Uses lstat, so a dangling link or a link to a folder counts as existing in its own right and its
// target is never consulted.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Everything a tree holds, never following links: relative path → kind, permission bits and the
// SHA-256 of the content (or a link's target).
std::map<std::string, std::string> fingerprint(const std::string& root) {
    std::map<std::string, std::string> out;
    // Gives one line per entry, so two fingerprints compare equal only when kind, mode bits and
    // content all match.
    auto describe = [](const fs::path& p) {
        struct stat st {};
        if (lstat(p.c_str(), &st) != 0) return std::string("missing");
        // Keeps the low twelve bits only (permissions plus setuid, setgid and sticky), leaving the
        // file type out of the comparison.
        std::string mode = std::to_string(st.st_mode & 07777);
        // The link test comes before the folder test, so a link to a folder is recorded by its
        // target text and never described as the folder it points to.
        if (S_ISLNK(st.st_mode)) return "link " + fs::read_symlink(p).string();
        if (S_ISDIR(st.st_mode)) return "folder " + mode;
        return "file " + mode + " " + crypto::sha256Hex(readFile(p.string()));
    };
    // The root is recorded under ".", which lets a single file be fingerprinted as well as a tree.
    out["."] = describe(root);
    // symlink_status keeps a root that is itself a link from being walked; the recursive iterator
    // does not follow links inside the tree by default, so those are described, not entered.
    if (fs::is_directory(fs::symlink_status(root)))
        for (const auto& entry : fs::recursive_directory_iterator(root))
            out[fs::relative(entry.path(), root).string()] = describe(entry.path());
    return out;
}

// lchown changes links themselves rather than their targets. A failed ASSERT here returns only
// from this helper, and the caller's test goes on.
void chownTree(const std::string& root, uid_t uid, gid_t gid) {
    ASSERT_EQ(lchown(root.c_str(), uid, gid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
}

// Runs fn in a child process as an ordinary user and hands back what it returned; nothing when the
// child failed. Root may list and remove anything, so locks and refused listings only show without its
// rights: run as root, the child becomes "nobody" (give it the files first), otherwise it keeps the
// user the tests run as.
std::optional<Json> asOrdinaryUser(const std::function<Json()>& fn) {
    // Taken before fork so both processes agree on whether the child must change user.
    bool root_ = geteuid() == 0;
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    // Child side: it keeps only the write end of the pipe.
    if (pid == 0) {
        close(fds[0]);
        // Groups are dropped first, then the group id, then the user id: once the user id is no
        // longer root, the process can change neither. Exit code 3 makes the parent answer
        // nothing.
        if (root_ && (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                      setresuid(nobody, nobody, nobody) != 0))
            _exit(3);
        // fn runs after the switch, so every file operation it makes carries the ordinary user's
        // rights; its JSON travels back as text.
        std::string text = fn().dump();
        std::size_t done = 0;
        // write may accept fewer bytes than asked, so the loop resumes where it stopped; an error
        // or a zero write ends the child with code 4.
        while (done < text.size()) {
            ssize_t n = write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) _exit(4);
            done += static_cast<std::size_t>(n);
        }
        // _exit skips exit handlers and static destructors in the forked copy, so the child cannot
        // run the parent's test framework teardown or flush its buffers a second time.
        _exit(0);
    }
    // The parent must close its own write end, or read would never see end of file after the child
    // exits.
    close(fds[1]);
    std::string text;
    char buffer[4096];
    // Reads until end of file, which comes once the child has exited and its write end is closed.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal or any non-zero exit code, including 3 and 4 above, gives nothing.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return json::parse(text);
}

// Output of a shell command line.
std::string output(const std::string& command) {
    // popen runs the line through /bin/sh and captures standard output only; when the pipe cannot
    // be opened the answer is empty, which TrashCli reads as a tool being absent.
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The shape of one entry of a trash result's "failed" list, built here so expectations match the
// code's output field for field.
Json failure(const std::string& path, std::string_view error) {
    return Json{{"path", path}, {"error", std::string(error)}};
}

// A temporary home with the places of one profile, fakes for every service the cleaner reaches, and a
// registry of its own. Nothing here reaches the real home, Trash or system folders.
class CleanWorld : public ::testing::Test {
  protected:
    void setUpWorld(Profile profile) {
        // mkdtemp replaces the six X characters in place, so the buffer must be writable.
        char pattern[] = "/tmp/larkspin-clean-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        char real[PATH_MAX];
        // Resolving the path removes any link in the temporary folder's own path (on a Mac /tmp is
        // a link), so every path the tests build matches what the code sees once links are
        // resolved.
        ASSERT_NE(realpath(pattern, real), nullptr);
        root = real;
        home = root + "/home";
        fs::create_directories(home);
        // Starts from the profile's places under the temporary home, then points every system-wide
        // place into the temporary tree as well.
        places = platform::placesFor(profile, home);
        if (profile == Profile::Linux) {
            // XDG_DATA_HOME inside the temporary home, whatever the machine's own environment says.
            dataHome = home + "/.local/share";
            places.dataDir = dataHome + "/larkspin";
            places.trashDir = dataHome + "/Trash/files";
            places.trashInfoDir = dataHome + "/Trash/info";
            places.cacheDir = home + "/.cache";
            // On Linux the temporary folder and the temporary area are one place; on a Mac the
            // temporary folder T and cache folder C sit below the temporary area.
            places.tempDir = places.tempArea = root + "/run/user/1000";
            places.volumeRoots = {root + "/media"};
            // junk is the cache folder offered() writes into, one per profile.
            junk = home + "/.cache";
        } else {
            places.tempArea = root + "/private/var/folders/xy/abc123";
            places.tempDir = places.tempArea + "/T";
            places.cacheDir = places.tempArea + "/C";
            places.volumeRoots = {root + "/Volumes"};
            junk = home + "/Library/Caches";
        }
        fs::create_directories(junk);
        keychain = std::make_shared<platform::fake::FakeKeychain>();
        scripts = std::make_shared<platform::fake::FakeScripts>();
        volumes = std::make_shared<platform::fake::FakeVolumes>();
        // The platform copies these shared pointers, so the fakes the fixture keeps are the same
        // objects the cleaner calls.
        platform::Platform p;
        p.places = places;
        p.services.keychain = keychain;
        p.services.scripts = scripts;
        p.services.volumes = volumes;
        p.services.workspace = std::make_shared<platform::fake::FakeWorkspace>();
        platform::install(p);
        // Reset after the new platform is in place, so nothing loaded during an earlier test
        // carries over.
        Integrity::resetForTesting();
        Vault::resetForTesting();
    }

    void TearDown() override {
        // Installing an empty Platform takes the fakes out before the tree they point into is
        // removed.
        platform::install({});
        Integrity::resetForTesting();
        Vault::resetForTesting();
        // root stays empty when setUpWorld stopped before creating the folder, and then there is
        // nothing to remove.
        if (!root.empty()) {
            // Folders a test locked must be opened again before they can be removed.
            for (const auto& entry : fs::recursive_directory_iterator(
                     root, fs::directory_options::skip_permission_denied))
                if (entry.is_directory() && !entry.is_symlink()) chmod(entry.path().c_str(), 0700);
            fs::remove_all(root);
        }
    }

    bool isLinux() const { return places.profile == Profile::Linux; }

    // A file in the junk folder that the last scan reported.
    std::string offered(const std::string& relative, const std::string& content = "junk") {
        // Registering the path stands for the scan having reported it, which trash requires before
        // moving anything.
        std::string path = junk + "/" + relative;
        writeFile(path, content);
        registry.addPaths({path});
        return path;
    }

    // A file already in the user's Trash, at a path relative to it (with the .trashinfo of its top entry
    // on Linux).
    void inTrash(const std::string& relative, const std::string& content = "old") {
        writeFile(places.trashDir + "/" + relative, content);
        // top is the first component; with no slash, find yields npos and substr keeps the whole
        // name, so "old.txt" gives top "old.txt".
        std::string top = relative.substr(0, relative.find('/'));
        // Only Linux keeps .trashinfo records, one per top entry of the Trash, with Path giving
        // the original place under the home.
        if (isLinux())
            writeFile(places.trashInfoDir + "/" + top + ".trashinfo",
                      "[Trash Info]\nPath=" + home + "/" + top + "\nDeletionDate=2024-01-02T03:04:05\n");
    }

    // A connected drive: a folder where drives are mounted that the volume service lists.
    Drives::Drive plugDrive() {
        platform::Volumes::Volume volume;
        // The mount point lies under the first volume root, and set replaces the service's list
        // with just this volume.
        volume.mountPoint = places.volumeRoots.front() + "/USB";
        volume.name = "USB";
        fs::create_directories(volume.mountPoint);
        volumes->set({volume});
        auto drives = Drives::connected();
        EXPECT_EQ(drives.size(), 1u);
        // EXPECT_EQ has already recorded a failure when no drive came back; a default Drive lets
        // the test go on without crashing.
        return drives.empty() ? Drives::Drive{} : drives.front();
    }

    // Gives the temporary tree to the user asOrdinaryUser's child runs as.
    void handOver() {
        // Only root can give the files away; otherwise the child keeps the tests' own user, who
        // already owns the tree.
        if (geteuid() == 0) chownTree(root, nobody, nobody);
    }

    SystemTools::Found found() {
        // The first callback answers whether a path was offered; the second removes the paths that
        // moved, which is why a moved path is refused next time.
        return {[this](const std::string& p) { return registry.hasPath(p); },
                [this](const std::vector<std::string>& paths) { registry.forgetPaths(paths); }};
    }

    // Fresh approval and batch "batch01" are the defaults, and the put back tests name that batch.
    Json trash(const std::vector<std::string>& paths, bool fresh = true, const std::string& batch = "batch01") {
        return SystemTools::trash(paths, fresh, batch, found());
    }

    // Empties the user's Trash as the junk scan's Trash item would, as an ordinary user; answers the
    // result and what the scripted Finder was asked meanwhile.
    std::optional<Json> emptyAsOrdinaryUser(const std::function<void()>& afterHandOver = {}) {
        // The Trash is registered before handOver, and afterHandOver runs after it, so a test can
        // take parts of the tree back to root once the rest belongs to the child's user.
        registry.addPaths({places.trashDir});
        handOver();
        if (afterHandOver) afterHandOver();
        // The lambda runs in the forked child, so its registry, fakes and script requests are the
        // child's own copies; nothing it changes reaches the parent.
        return asOrdinaryUser([this] {
            Json result = trash({places.trashDir});
            // The requests are read inside the child, since the parent's scripted Finder never
            // sees them.
            result["asked"] = scripts->requests();
            return result;
        });
    }

    std::string root, home, dataHome, junk;
    platform::Places places;
    std::shared_ptr<platform::fake::FakeKeychain> keychain;
    std::shared_ptr<platform::fake::FakeScripts> scripts;
    std::shared_ptr<platform::fake::FakeVolumes> volumes;
    // Each test gets an empty registry; only what offered() or addPaths adds counts as scanned.
    Registry registry;
};

// Runs every TEST_P once per profile given to INSTANTIATE_TEST_SUITE_P.
class CleanTest : public CleanWorld, public ::testing::WithParamInterface<Profile> {
  protected:
    void SetUp() override { setUpWorld(GetParam()); }
};

class LinuxCleanTest : public CleanWorld {
  protected:
    void SetUp() override { setUpWorld(Profile::Linux); }
};

class MacCleanTest : public CleanWorld {
  protected:
    void SetUp() override { setUpWorld(Profile::Mac); }
};

// The test name suffix comes from profileName, so each run shows which profile it used.
INSTANTIATE_TEST_SUITE_P(Profiles, CleanTest, ::testing::Values(Profile::Mac, Profile::Linux),
                         [](const auto& test) { return std::string(platform::profileName(test.param)); });

// ---- trash

TEST_P(CleanTest, WithoutAFreshApprovalTrashFoldersAndAppsChangeNothing) {
    struct Case {
        const char* what;
        std::function<std::string()> path;
    };
    // Both are paths that need a fresh approval: the Trash folder itself, and an app bundle in the
    // junk folder.
    const Case cases[] = {
        {"the Trash folder", [&] { return places.trashDir; }},
        {"an app",
         [&] {
             offered("Old.app/Contents/Info.plist");
             return junk + "/Old.app";
         }},
    };
    // The passes share one world, so the second rewrites the same cache file and old.txt and
    // checks the same things again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        inTrash("old.txt");
        std::string cache = offered("app/cache.bin");
        std::string special = c.path();
        // Registering the path means the refusal comes from the missing approval, not from the
        // path being unscanned.
        registry.addPaths({special});
        Json result = trash({cache, special}, false);
        EXPECT_EQ(result["moved"], Json::array());
        // The plain cache file is refused as well: without approval, nothing in the request moves,
        // not only the special path.
        EXPECT_EQ(result["failed"], Json::array({failure(cache, SystemTools::freshApprovalMessage),
                                                 failure(special, SystemTools::freshApprovalMessage)}));
        EXPECT_TRUE(exists(cache));
        EXPECT_TRUE(exists(special));
        EXPECT_TRUE(exists(places.trashDir + "/old.txt"));
        EXPECT_TRUE(registry.hasPath(cache));
        // Nothing was moved, so no log was even created.
        EXPECT_FALSE(exists(Store::path("trash.log")));
    }
}

TEST_P(CleanTest, EachPathIsRefusedForItsOwnReasonAndTheOthersStillMove) {
    // The excl setting excludes everything under junk/keep, so the file offered there must be
    // refused though it was scanned.
    ASSERT_TRUE(Store::saveSettings(Json{{"excl", Json::array({junk + "/keep"})}}));
    std::string good = offered("app/cache.bin");
    std::string unscanned = junk + "/other/cache.bin";
    writeFile(unscanned, "not offered");
    std::string excluded = offered("keep/cache.bin");
    std::string removed = offered("gone/cache.bin");
    fs::remove(removed);
    // Registering the home and /Applications makes their refusal come from protection, not from
    // being unscanned.
    registry.addPaths({home, "/Applications"});

    // Failures come back in request order, each with its own reason, while the one good path still
    // moves.
    Json result = trash({unscanned, home, "/Applications", excluded, removed, good});
    EXPECT_EQ(result["moved"], Json::array({good}));
    EXPECT_EQ(result["failed"], Json::array({failure(unscanned, SystemTools::notScannedMessage),
                                             failure(home, "Protected folder"),
                                             failure("/Applications", "Protected folder"),
                                             failure(excluded, SystemTools::excludedMessage),
                                             failure(removed, SystemTools::goneMessage)}));
    EXPECT_TRUE(exists(unscanned));
    EXPECT_TRUE(exists(excluded));
    EXPECT_FALSE(exists(good));
}

TEST_P(CleanTest, AMovedPathIsForgottenAndLoggedWithWhereItWent) {
    std::string path = offered("app/cache.bin", "payload");
    Json result = trash({path});
    ASSERT_EQ(result["moved"], Json::array({path}));
    EXPECT_FALSE(registry.hasPath(path));

    // Each row is a list of fields: index 0 is the batch, 2 the original path, 3 where the item
    // went.
    auto rows = SystemTools::trashRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "batch01");
    EXPECT_EQ(rows[0][2], path);
    // A single file lands at the top of the Trash under its own base name.
    EXPECT_EQ(rows[0][3], places.trashDir + "/cache.bin");
    EXPECT_EQ(readFile(rows[0][3]), "payload");

    // The registry forgot it, so offering the same path again is refused.
    EXPECT_EQ(trash({path})["failed"], Json::array({failure(path, SystemTools::notScannedMessage)}));
}

TEST_P(CleanTest, ABatchIdThatIsNotSixToSixteenLettersAndDigitsMovesNothing) {
    // Rows are found by their batch id, so an item moved without a valid one could never be put back.
    for (const char* batch : {"", "abc12", "abc-def", "abcdefghijklmnopq"}) {
        SCOPED_TRACE(batch);
        std::string path = offered("app/cache.bin");
        Json result = trash({path}, true, batch);
        EXPECT_EQ(result["moved"], Json::array());
        EXPECT_EQ(result["failed"], Json::array({failure(path, SystemTools::noBatchMessage)}));
        EXPECT_TRUE(exists(path));
        EXPECT_TRUE(SystemTools::trashRows().empty());
        // A refused clean leaves neither rows nor a last clean to show.
        EXPECT_EQ(SystemTools::lastClean(), Json::object());
    }
    // An invalid id finds no rows, so put back reports nothing rather than failing.
    EXPECT_EQ(SystemTools::putBack("abc12"), (Json{{"restored", 0}, {"note", "Nothing to put back"}}));
}

TEST(BatchIds, AreSixToSixteenAsciiLettersAndDigits) {
    const std::pair<const char*, bool> cases[] = {
        {"abc123", true},  {"ABCdef0123456789", true}, {"abc12", false},    {"abcdef0123456789x", false},
        {"abc 123", false}, {"abc_123", false},        {"abc\xC3\xA9""12", false}, {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(SystemTools::isBatchId(text), valid) << text;
}

// ---- emptying a Trash folder

TEST_P(CleanTest, ATrashFolderThatLooksUnusualIsLeftAlone) {
    // The decoy is outside the Trash, and each case checks its file was never touched.
    std::string decoy = root + "/decoy";
    writeFile(decoy + "/precious.txt", "keep me");
    struct Case {
        const char* what;
        std::function<void()> make;
        bool needsRoot;
    };
    const Case cases[] = {
        {"a link", [&] { fs::create_directory_symlink(decoy, places.trashDir); }, false},
        {"a file", [&] { writeFile(places.trashDir, "not a folder"); }, false},
        {"another user's folder",
         [&] {
             fs::create_directories(places.trashDir);
             ASSERT_EQ(chown(places.trashDir.c_str(), nobody, nobody), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Giving a folder to another user needs root, so that case is skipped otherwise.
        if (c.needsRoot && geteuid() != 0) continue;
        // remove_all removes a link itself, not its target, so the decoy survives the reset
        // between cases.
        fs::remove_all(places.trashDir);
        fs::create_directories(fs::path(places.trashDir).parent_path());
        c.make();
        registry.addPaths({places.trashDir});
        Json result = trash({places.trashDir});
        // Each unusual form of the Trash folder gets the same refusal instead of being emptied.
        EXPECT_EQ(result["failed"], Json::array({failure(places.trashDir, SystemTools::unusualTrashMessage)}));
        EXPECT_EQ(readFile(decoy + "/precious.txt"), "keep me");
    }
}

TEST_P(CleanTest, EmptyingRemovesEveryEntryButNeverFollowsALink) {
    std::string outside = root + "/outside/keep.txt";
    writeFile(outside, "keep me");
    inTrash("old.txt");
    inTrash("Folder/inner/deep.txt");
    // A link inside the Trash to a real folder outside; emptying must remove the link and leave
    // the folder's file.
    fs::create_symlink(fs::path(outside).parent_path(), places.trashDir + "/link");
    if (isLinux()) {
        // A record left from long ago, and one another program wrote a moment ago for an item it is
        // about to move in.
        writeFile(places.trashInfoDir + "/ghost.trashinfo", "[Trash Info]\nPath=/nowhere\n");
        // ghost is made two minutes old while arriving is brand new; only the old record is
        // expected to go.
        fs::last_write_time(places.trashInfoDir + "/ghost.trashinfo", fs::file_time_type::clock::now() - std::chrono::minutes(2));
        writeFile(places.trashInfoDir + "/arriving.trashinfo", "[Trash Info]\nPath=/somewhere\n");
    }
    registry.addPaths({places.trashDir});

    Json result = trash({places.trashDir});
    EXPECT_EQ(result["moved"], Json::array({places.trashDir}));
    EXPECT_EQ(result["failed"], Json::array());
    EXPECT_TRUE(fs::is_empty(places.trashDir));
    if (isLinux()) {
        // The only record left is the fresh one, so a record just written is not taken for a
        // leftover.
        EXPECT_EQ(fs::directory_iterator(places.trashInfoDir)->path().filename(), "arriving.trashinfo");
        EXPECT_EQ(std::distance(fs::directory_iterator(places.trashInfoDir), fs::directory_iterator()), 1);
    }
    EXPECT_EQ(readFile(outside), "keep me");
    // Emptying is for good: nothing is logged for put back.
    EXPECT_TRUE(SystemTools::trashRows().empty());
}

TEST_P(CleanTest, ALockedEntryIsRemovedOnTheSecondAttempt) {
    inTrash("Locked/inner.txt");
    inTrash("Locked/Sealed/deep.txt");
    inTrash("plain.txt");
    std::string locked = places.trashDir + "/Locked";
    // Without write permission on a folder even its owner cannot remove its entries, so the first
    // removal fails; the Trash is empty afterwards only if the code unlocks and tries again.
    ASSERT_EQ(chmod((locked + "/Sealed").c_str(), 0500), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);

    // Root ignores permission bits, so the lock only holds in a child running as an ordinary user.
    auto result = emptyAsOrdinaryUser();
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["moved"], Json::array({places.trashDir}));
    EXPECT_EQ((*result)["failed"], Json::array());
    EXPECT_TRUE(fs::is_empty(places.trashDir));
    if (isLinux()) {
        EXPECT_TRUE(fs::is_empty(places.trashInfoDir));
    }
}

TEST_P(CleanTest, EntriesThatStayAreCountedAndNamed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs an entry owned by another user, which only root can make";
    struct Case {
        std::vector<std::string> held;
        std::vector<std::string> removable;
        std::string message;
    };
    // The text that follows the list of held names in the failure message.
    const std::string advice = "). They are in use, or locked by macOS. Quit the apps using them and try "
                               "again, or empty the Trash from the Dock.";
    const Case cases[] = {
        {{"Held"}, {}, "1 of 1 item stayed in the Trash (Held" + advice},
        {{"Held1", "Held2", "Held3", "Held4"},
         {"a.txt", ".DS_Store"},
         "4 of 5 items stayed in the Trash (Held1, Held2, Held3 and 1 more" + advice},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty Trash, since the previous case's held folders still
        // belong to root.
        fs::remove_all(places.trashDir);
        for (const auto& name : c.removable) inTrash(name);
        for (const auto& name : c.held) inTrash(name + "/in-use.txt");
        // The held folders stay root's: the ordinary user can neither empty nor unlock them.
        auto result = emptyAsOrdinaryUser([&] {
            // Runs after handOver, so these folders alone go back to root and the child can
            // neither remove nor unlock them.
            for (const auto& name : c.held) chownTree(places.trashDir + "/" + name, 0, 0);
        });
        ASSERT_TRUE(result);
        EXPECT_EQ((*result)["failed"], Json::array({failure(places.trashDir, c.message)}));
        for (const auto& name : c.removable) EXPECT_FALSE(exists(places.trashDir + "/" + name)) << name;
        for (const auto& name : c.held) EXPECT_TRUE(exists(places.trashDir + "/" + name + "/in-use.txt"));
        // On Linux a held entry keeps its .trashinfo record, so the desktop still shows it.
        for (const auto& name : c.held)
            if (isLinux()) {
                EXPECT_TRUE(exists(places.trashInfoDir + "/" + name + ".trashinfo"));
            }
    }
}

TEST_P(CleanTest, ATrashThatCannotBeListedGoesToFinder) {
    const std::pair<Finder, std::string> cases[] = {
        {Finder::Ok, ""},
        {Finder::Cancel, std::string(SystemTools::cannotSeeTrashMessage) + " You cancelled the password prompt."},
        {Finder::Fail, std::string(SystemTools::cannotSeeTrashMessage)},
    };
    for (const auto& [finder, message] : cases) {
        SCOPED_TRACE(message);
        scripts->setFinder(finder);
        inTrash("old.txt");
        // Write and search but no read: the child can reach entries by name but cannot list the
        // folder.
        ASSERT_EQ(chmod(places.trashDir.c_str(), 0300), 0);
        auto result = emptyAsOrdinaryUser();
        ASSERT_TRUE(result);
        // Reopened before any further check, so the next case and TearDown can list the folder
        // again.
        ASSERT_EQ(chmod(places.trashDir.c_str(), 0700), 0);
        if (isLinux()) {
            // There is no Finder to ask: the folder fails without any request.
            EXPECT_EQ((*result)["failed"],
                      Json::array({failure(places.trashDir, SystemTools::cannotSeeTrashMessage)}));
            EXPECT_EQ((*result)["asked"], Json::array());
            continue;
        }
        // On a Mac the unlistable Trash is handed to Finder with one "empty" request, whatever
        // Finder then answers.
        EXPECT_EQ((*result)["asked"], Json::array({"empty"}));
        if (message.empty()) {
            EXPECT_EQ((*result)["moved"], Json::array({places.trashDir}));
        } else {
            EXPECT_EQ((*result)["failed"], Json::array({failure(places.trashDir, message)}));
        }
    }
}

TEST_P(CleanTest, ADrivesTrashNeedsAFreshApprovalAndIsEmptiedLikeTheUsers) {
    auto drive = plugDrive();
    std::string driveTrash = Drives::trashFolder(drive);
    writeFile(driveTrash + "/old/file.txt", "old");
    // On Linux the drive's records sit in an info folder beside the files folder.
    if (isLinux()) writeFile(driveTrash + "/../info/old.trashinfo", "[Trash Info]\nPath=old\n");
    registry.addPaths({driveTrash});

    // A drive's Trash, like the user's, is refused without a fresh approval and keeps its content.
    EXPECT_EQ(trash({driveTrash}, false)["failed"],
              Json::array({failure(driveTrash, SystemTools::freshApprovalMessage)}));
    EXPECT_TRUE(exists(driveTrash + "/old/file.txt"));

    EXPECT_EQ(trash({driveTrash})["moved"], Json::array({driveTrash}));
    EXPECT_TRUE(fs::is_empty(driveTrash));
    if (isLinux()) {
        EXPECT_TRUE(fs::is_empty(driveTrash + "/../info"));
    }
}

// The cache is listed before the Trash; if emptying took it, put back could not restore one item.
TEST_P(CleanTest, ItemsCleanedTogetherWithTheTrashStayInItAndComeBack) {
    // The page lists the Trash last; what this clean moves must not be emptied with what was there before.
    inTrash("old.txt");
    std::string cache = offered("app/cache.bin", "cache");
    registry.addPaths({places.trashDir});
    Json result = trash({cache, places.trashDir});
    EXPECT_EQ(result["failed"], Json::array());
    EXPECT_FALSE(exists(places.trashDir + "/old.txt"));
    EXPECT_EQ(SystemTools::putBack("batch01")["restored"], 1);
    EXPECT_EQ(readFile(cache), "cache");
}

TEST_P(CleanTest, ADrivesTrashReachedThroughALinkIsNeverEmptied) {
    // The drive's Trash folder is a link to a folder elsewhere: emptying it would delete there.
    auto drive = plugDrive();
    std::string driveTrash = Drives::trashFolder(drive);
    std::string elsewhere = root + "/elsewhere";
    // Builds elsewhere/<name of the drive's Trash folder>/keep.txt, which is where the drive's
    // Trash path will lead.
    writeFile(elsewhere + "/" + fs::path(driveTrash).filename().string() + "/keep.txt", "keep");
    fs::create_directories(fs::path(driveTrash).parent_path().parent_path());
    // The parent of the drive's Trash folder becomes a link to elsewhere, so the Trash path
    // resolves inside elsewhere.
    fs::create_directory_symlink(elsewhere, fs::path(driveTrash).parent_path());
    registry.addPaths({driveTrash});
    EXPECT_FALSE(Drives::isDriveTrash(driveTrash));
    Json result = trash({driveTrash});
    EXPECT_EQ(result["moved"], Json::array());
    EXPECT_EQ(readFile(elsewhere + "/" + fs::path(driveTrash).filename().string() + "/keep.txt"), "keep");
}

TEST_P(CleanTest, PutBackThatFailedForADriveNotConnectedCanBeTriedAgain) {
    auto drive = plugDrive();
    std::string notes = drive.path + "/notes.txt";
    std::string cache = offered("app/cache.bin", "cache");
    writeFile(notes, "on the drive");
    registry.addPaths({notes});
    // Both items move in one batch: one from the junk folder, one from the drive's root.
    ASSERT_EQ(trash({cache, notes})["moved"], Json::array({cache, notes}));

    // Saves the mounted list so the drive can be plugged back in later.
    auto plugged = volumes->mounted();
    // Unplugging makes the drive item's put back fail while the cache comes back.
    volumes->set({});
    Json first = SystemTools::putBack("batch01");
    EXPECT_EQ(first["restored"], 1);
    EXPECT_EQ(first["failed"], 1);
    // What failed is a clean of its own now; what came back is not in it.
    Json waiting = SystemTools::lastClean();
    // The failed item was moved into a batch of its own, so the last clean now has a new id.
    ASSERT_NE(waiting["batch"], "batch01");
    EXPECT_EQ(waiting["count"], 1);
    EXPECT_EQ(SystemTools::putBack("batch01")["note"], std::string(SystemTools::alreadyPutBackNote));

    // The user deletes the cache again meanwhile; trying again must not bring it back.
    ASSERT_TRUE(Guard::trash(cache));
    volumes->set(plugged);
    Json again = SystemTools::putBack(waiting["batch"].get<std::string>());
    EXPECT_EQ(again["restored"], 1);
    EXPECT_EQ(again["failed"], 0);
    EXPECT_EQ(readFile(notes), "on the drive");
    EXPECT_FALSE(exists(cache));
}

TEST_P(CleanTest, AnItemAtADrivesRootIsPutBack) {
    auto drive = plugDrive();
    std::string notes = drive.path + "/notes.txt";
    writeFile(notes, "on the drive");
    registry.addPaths({notes});
    ASSERT_EQ(trash({notes})["moved"], Json::array({notes}));
    EXPECT_EQ(SystemTools::putBack("batch01")["restored"], 1);
    EXPECT_EQ(readFile(notes), "on the drive");
}

// ---- the Finder route

TEST_P(CleanTest, FinderIsAskedOnlyAboutPlainPathsAndOnlyWhereThereIsOne) {
    std::string path = offered("app/cache.bin");
    // One path with a line break stops the whole request before Finder is asked about any path.
    auto odd = SystemTools::finderTrash({path, junk + "/line\nbreak"});
    EXPECT_FALSE(odd.ok);
    EXPECT_EQ(odd.message, SystemTools::unusualNameMessage);
    EXPECT_TRUE(scripts->requests().empty());

    auto answer = SystemTools::finderTrash({path});
    // Linux has no Finder: the answer says so, nothing is asked and the file stays.
    if (isLinux()) {
        EXPECT_FALSE(answer.ok);
        EXPECT_FALSE(answer.cancelled);
        EXPECT_EQ(answer.message, SystemTools::noFinderMessage);
        EXPECT_TRUE(scripts->requests().empty());
        EXPECT_TRUE(exists(path));
        return;
    }
    EXPECT_TRUE(answer.ok);
    EXPECT_FALSE(answer.partial);
    EXPECT_FALSE(exists(path));
    // The fake records each trash request as "trash:" followed by the path.
    EXPECT_EQ(scripts->requests(), std::vector<std::string>{"trash:" + path});
}

TEST_F(MacCleanTest, FinderCancelledIsKeptApartFromFinderFailed) {
    std::string path = offered("app/cache.bin");
    scripts->setFinder(Finder::Cancel);
    auto cancelled = SystemTools::finderTrash({path});
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_FALSE(cancelled.ok);
    scripts->setFinder(Finder::Fail);
    auto failed = SystemTools::finderTrash({path});
    EXPECT_FALSE(failed.cancelled);
    EXPECT_FALSE(failed.ok);
    // A failure carries the message of the scripted failure, while a cancel is flagged on its own.
    EXPECT_EQ(failed.message, platform::fake::FakeScripts::failMessage);
    EXPECT_TRUE(exists(path));
}

TEST(FinderScript, QuotesEveryPathAsAScriptString) {
    // Each path becomes a POSIX file item inside one list; backslashes and double quotes are
    // escaped with a backslash so the script string ends where it should.
    EXPECT_EQ(SystemTools::finderDeleteScript({"/Library/Caches/a b", "/Applications/Say \"Hi\"\\.app"}),
              "tell application \"Finder\" to delete {POSIX file \"/Library/Caches/a b\", POSIX file "
              "\"/Applications/Say \\\"Hi\\\"\\\\.app\"}");
}

// ---- the log, last clean and put back

TEST_P(CleanTest, CleanThenPutBackReturnsEveryByte) {
    std::string folder = junk + "/app";
    // A large file with a distinct tail checks that content comes back whole, not just the first
    // part.
    writeFile(folder + "/data.bin", std::string(100'000, '\x5A') + "end");
    writeFile(folder + "/sub/deep.txt", "deep");
    // A relative link inside the folder, which fingerprint records by target text, so it must come
    // back as a link.
    fs::create_symlink("data.bin", folder + "/link");
    // Unusual permission bits check that modes survive the round trip.
    ASSERT_EQ(chmod((folder + "/sub/deep.txt").c_str(), 0640), 0);
    std::string single = offered("single.log", "one line\n");
    registry.addPaths({folder});
    auto before = fingerprint(folder);
    auto singleBefore = fingerprint(single);

    Json result = trash({folder, single}, true, "batch01");
    ASSERT_EQ(result["moved"], Json::array({folder, single}));
    EXPECT_FALSE(exists(folder));
    if (isLinux()) {
        // Each top entry gets a record named after its base name with .trashinfo added.
        EXPECT_TRUE(exists(places.trashInfoDir + "/app.trashinfo"));
        EXPECT_TRUE(exists(places.trashInfoDir + "/single.log.trashinfo"));
    }
    Json last = SystemTools::lastClean();
    EXPECT_EQ(last["batch"], "batch01");
    EXPECT_EQ(last["count"], 2);
    EXPECT_EQ(last["waiting"], 2);
    // count is how many items the clean moved, waiting how many are still in the Trash, and when
    // is a floating-point time.
    EXPECT_TRUE(last["when"].is_number_float());

    EXPECT_EQ(SystemTools::putBack("batch01"),
              (Json{{"restored", 2}, {"gone", 0}, {"taken", 0}, {"manual", 0}, {"failed", 0}}));
    // Identical fingerprints mean the same tree, modes, link targets and bytes came back.
    EXPECT_EQ(fingerprint(folder), before);
    EXPECT_EQ(fingerprint(single), singleBefore);
    EXPECT_TRUE(fs::is_empty(places.trashDir));
    // The desktop's Trash keeps no description of items that are back in place.
    if (isLinux()) {
        EXPECT_TRUE(fs::is_empty(places.trashInfoDir));
    }

    // A second put back finds the batch closed, and no clean is left to offer.
    EXPECT_EQ(SystemTools::putBack("batch01"), (Json{{"restored", 0}, {"note", "Already put back"}}));
    EXPECT_EQ(SystemTools::lastClean(), Json::object());
}

TEST_P(CleanTest, PutBackCountsWhatIsRestoredTakenOrGone) {
    std::string restored = offered("a/b/restored.txt", "mine");
    std::string taken = offered("taken.txt", "old");
    std::string gone = offered("gone.txt");
    ASSERT_EQ(trash({restored, taken, gone})["moved"].size(), 3u);
    // Its folders went too: put back makes them again.
    fs::remove_all(junk + "/a");
    // A new file now sits at the taken item's original place.
    writeFile(taken, "new");
    // The gone item vanished from the Trash, so nothing is left to restore for it.
    fs::remove(places.trashDir + "/gone.txt");

    EXPECT_EQ(SystemTools::putBack("batch01"),
              (Json{{"restored", 1}, {"gone", 1}, {"taken", 1}, {"manual", 0}, {"failed", 0}}));
    // Put back made a and a/b again before restoring the file.
    EXPECT_EQ(readFile(restored), "mine");
    // A taken place keeps the new file, and the old one stays in the Trash.
    EXPECT_EQ(readFile(taken), "new");
    EXPECT_EQ(readFile(places.trashDir + "/taken.txt"), "old");
}

TEST_P(CleanTest, TemporaryFilesComeBackToo) {
    std::string part = places.tempDir + "/old-download.part";
    writeFile(part, "partial");
    registry.addPaths({part});
    ASSERT_EQ(trash({part})["moved"], Json::array({part}));
    EXPECT_EQ(SystemTools::putBack("batch01")["restored"], 1);
    EXPECT_EQ(readFile(part), "partial");
}

TEST_P(CleanTest, LastCleanMovesToThePreviousBatchAfterAPutBack) {
    std::string first = offered("first.txt");
    trash({first}, true, "first01");
    std::string second = offered("second.txt");
    std::string third = offered("third.txt");
    trash({second, third}, true, "second02");
    // Removing one item from the Trash lowers waiting to 1 while count stays 2.
    fs::remove(places.trashDir + "/third.txt");

    Json last = SystemTools::lastClean();
    EXPECT_EQ(last["batch"], "second02");
    EXPECT_EQ(last["count"], 2);
    EXPECT_EQ(last["waiting"], 1);

    // Once second02 is put back, the last clean falls back to the batch before it.
    SystemTools::putBack("second02");
    last = SystemTools::lastClean();
    EXPECT_EQ(last["batch"], "first01");
    EXPECT_EQ(last["count"], 1);
    EXPECT_EQ(last["waiting"], 1);
}

TEST_P(CleanTest, RowsWhoseSealDoesNotVerifyAreIgnored) {
    std::string path = offered("cache.bin");
    trash({path}, true, "batch01");
    std::string log = Store::path("trash.log");
    // The row of where the item went, without the intent row written before the move.
    const std::string written = readFile(log);
    ASSERT_FALSE(written.empty());
    // Searching back from the second last character skips the final newline and finds the one
    // before the last row: for "A\nB\n" rfind('\n', 2) is 1, so the row is "B\n".
    const std::string row = written.substr(written.rfind('\n', written.size() - 2) + 1);
    // The last tab separates the fields from the seal.
    auto tab = row.rfind('\t');
    // The seal is the 64 characters after that tab, which leaves out the trailing newline.
    const std::string fields = row.substr(0, tab), seal = row.substr(tab + 1, 64);

    std::string edited = fields;
    // The path is swapped for another under the home while the old seal is kept.
    edited.replace(edited.find(path), path.size(), home + "/Documents/elsewhere.txt");
    const std::pair<const char*, std::string> cases[] = {
        {"an edited path", edited + "\t" + seal + "\n"},
        {"a made-up seal", fields + "\t" + std::string(64, '0') + "\n"},
        {"no seal", fields + "\n"},
        {"a field too many", fields + "\textra\t" + seal + "\n"},
        {"a short seal", fields + "\t" + seal.substr(1) + "\n"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        // Each case replaces the whole log with just the tampered row.
        writeFile(log, text);
        EXPECT_TRUE(SystemTools::trashRows().empty());
        EXPECT_EQ(SystemTools::lastClean(), Json::object());
        EXPECT_EQ(SystemTools::putBack("batch01"), (Json{{"restored", 0}, {"note", "Nothing to put back"}}));
        EXPECT_FALSE(exists(path));
        EXPECT_FALSE(exists(home + "/Documents/elsewhere.txt"));
    }
    // The genuine row still works.
    writeFile(log, row);
    EXPECT_EQ(SystemTools::putBack("batch01")["restored"], 1);
    EXPECT_TRUE(exists(path));
}

// The trash log without its last line: the state a kill leaves between a move and the row saying where
// the item went.
void dropLastLine(const std::string& log) {
    std::string text = readFile(log);
    // At least two characters so the search from size minus two stays inside the text.
    ASSERT_GE(text.size(), 2u);
    // The same search as the seal test: for "A\nB\n" the erase starts at 2 and leaves "A\n".
    text.erase(text.rfind('\n', text.size() - 2) + 1);
    writeFile(log, text);
}

TEST_P(CleanTest, AnItemWhoseMoveWasNeverConfirmedIsFoundByItsIdentityAndPutBack) {
    std::string first = offered("first/cache.bin", "first"), second = offered("second/cache.bin", "second");
    std::string stayed = offered("third/cache.bin", "third");
    ASSERT_EQ(trash({first, second})["moved"], Json::array({first, second}));
    // Dropping the last line removes the confirming row of the second move and keeps its intent
    // row.
    dropLastLine(Store::path("trash.log"));
    // An intent row whose item never left (the kill fell before its move) is no item of the clean.
    struct stat st {};
    ASSERT_EQ(lstat(stayed.c_str(), &st), 0);
    // A sealed intent row for an item that never left, with its device and inode numbers, written
    // in the log's field layout and sealed with Integrity::mac.
    Store::appendLine("trash.log", [&] {
        std::string row = "batch01\t1\t" + stayed + "\t" + std::to_string(st.st_dev) + ":" +
                          std::to_string(st.st_ino) + "\tmoving";
        return row + "\t" + *Integrity::mac(row);
    }());
    // Only the first item still has a confirmed row.
    ASSERT_EQ(SystemTools::trashRows().size(), 1u);

    Json last = SystemTools::lastClean();
    // The unconfirmed second item is found in the Trash by its identity and counted, while the
    // item that never left is not.
    EXPECT_EQ((std::pair{last["count"], last["waiting"]}), (std::pair{Json(2), Json(2)}));
    EXPECT_EQ(SystemTools::putBack("batch01"),
              (Json{{"restored", 2}, {"gone", 0}, {"taken", 0}, {"manual", 0}, {"failed", 0}}));
    EXPECT_EQ(readFile(first), "first");
    EXPECT_EQ(readFile(second), "second");
    // The item that never left stays where it was, unchanged.
    EXPECT_EQ(readFile(stayed), "third");
    EXPECT_EQ(SystemTools::lastClean(), Json::object());
}

TEST_P(CleanTest, AnIntentRowNeverTakesAStrangerFromTheTrash) {
    std::string path = offered("app/cache.bin", "ours");
    ASSERT_EQ(trash({path})["moved"], Json::array({path}));
    dropLastLine(Store::path("trash.log"));
    std::string trashed = places.trashDir + "/cache.bin";
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    // The cases run one after the other on the same Trash: after the rename, the second case finds
    // no file to remove and then writes a stranger under the original name.
    const Case cases[] = {
        // Same file, but under a name its move could not have given it.
        {"another name", [&] { fs::rename(trashed, places.trashDir + "/renamed.bin"); }},
        // Same name, but another file (ours was emptied from the Trash).
        {"another file", [&] {
             fs::remove(trashed);
             writeFile(trashed, "a stranger");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // With neither case's entry matching the intent row, the clean has nothing waiting and put
        // back restores nothing.
        EXPECT_EQ(SystemTools::lastClean(), Json::object());
        EXPECT_EQ(SystemTools::putBack("batch01"), (Json{{"restored", 0}, {"note", "Nothing to put back"}}));
        EXPECT_FALSE(exists(path));
    }
}

TEST_P(CleanTest, ANewRowNeverJoinsALineLeftUnfinished) {
    std::string log = Store::path("trash.log");
    const std::pair<const char*, std::string> cases[] = {
        {"half a row", "batch00\t17000\t" + home + "/half"},
        {"garbage", "\x01\x02 not a row at all"},
    };
    // Counts the cases so each gets its own batch, batch01 then batch02.
    int n = 0;
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        std::string batch = "batch0" + std::to_string(++n);
        std::string path = offered(batch + "/cache.bin", what);
        // Creates the store folder so the unfinished text can be written into the log.
        Store::ensure();
        // The text is appended with no newline, leaving a line unfinished.
        writeFile(log, readFile(log) + text);
        ASSERT_EQ(trash({path}, true, batch)["moved"], Json::array({path}));
        EXPECT_EQ(SystemTools::lastClean()["count"], 1);
        // The put back marker too starts on a line of its own, so the clean is closed.
        writeFile(log, readFile(log) + text);
        EXPECT_EQ(SystemTools::putBack(batch)["restored"], 1);
        // Each offered file holds its case name as content, so this checks the right file came
        // back.
        EXPECT_EQ(readFile(path), what);
        EXPECT_EQ(SystemTools::putBack(batch), (Json{{"restored", 0}, {"note", "Already put back"}}));
    }
}

TEST_P(CleanTest, AnUnusableLogMovesNothingAndSaysWhy) {
    std::string log = Store::path("trash.log");
    std::string elsewhere = root + "/elsewhere.log";
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a link", [&] { fs::create_symlink(elsewhere, log); }, "it is a link, not a file"},
        {"a folder", [&] { fs::create_directories(log); }, "it is a folder, not a file"},
        {"a pipe", [&] { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }, "it is not a plain file of yours"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rewritten each pass so the check below shows that nothing wrote through the log's link.
        writeFile(elsewhere, "someone else's file\n");
        Store::ensure();
        c.make();
        std::string path = offered("app/cache.bin");
        // The expected sentence is built by the same function the cleaner uses, so only the reason
        // text differs by case.
        std::string sentence = SystemTools::logUnusableMessage(log, c.reason);
        EXPECT_EQ(trash({path}), (Json{{"moved", Json::array()}, {"failed", Json::array({failure(path, sentence)})}}));
        EXPECT_TRUE(exists(path));
        EXPECT_EQ(readFile(elsewhere), "someone else's file\n");
        // No row was written, so there is nothing to restore.
        EXPECT_EQ(SystemTools::putBack("batch01")["restored"], 0);
        // remove_all removes the link, folder or pipe itself, leaving elsewhere in place.
        fs::remove_all(log);
    }
    // A log that can be written again: the same clean goes through.
    std::string path = junk + "/app/cache.bin";
    EXPECT_EQ(trash({path})["moved"], Json::array({path}));
}

TEST_P(CleanTest, WithoutTheSealingKeyNothingMovesButATrashCanStillBeEmptied) {
    std::string path = offered("app/cache.bin");
    inTrash("old.txt");
    registry.addPaths({places.trashDir});
    // The resets follow setRefusing, so no key obtained earlier in the test carries over.
    keychain->setRefusing(true);
    Integrity::resetForTesting();
    Vault::resetForTesting();
    Json result = trash({places.trashDir, path});
    // Emptying writes no row, so the Trash is still emptied while the file that needs a sealed row
    // stays.
    EXPECT_EQ(result["moved"], Json::array({places.trashDir}));
    EXPECT_EQ(result["failed"], Json::array({failure(path, SystemTools::noKeyMessage)}));
    EXPECT_TRUE(exists(path));
    EXPECT_TRUE(fs::is_empty(places.trashDir));
    EXPECT_FALSE(exists(Store::path("trash.log")));
}

TEST_P(CleanTest, SealedRowsStillPassEveryPutBackCheck) {
    std::string outsideTrash = root + "/elsewhere/item.txt";
    writeFile(outsideTrash, "not in the Trash");
    inTrash("item.txt");
    std::string inside = places.trashDir + "/item.txt";
    struct Case {
        const char* what;
        std::string source, trashed;
    };
    // Each row is sealed through logTrash, yet breaks one check put back makes before moving
    // anything.
    const Case cases[] = {
        {"a Trash place outside the Trash", junk + "/item.txt", outsideTrash},
        {"a source that is not clean", junk + "/sub/../item.txt", inside},
        {"a Trash place that is not clean", junk + "/item.txt", places.trashDir + "//item.txt"},
        {"a source outside the home folder", root + "/outside-home/item.txt", inside},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string batch = "forged" + std::to_string(++n);
        // Writes a row with a valid seal for the case's source and Trash place under a batch of
        // its own.
        SystemTools::logTrash(batch, c.source, c.trashed);
        EXPECT_EQ(SystemTools::putBack(batch),
                  (Json{{"restored", 0}, {"gone", 0}, {"taken", 0}, {"manual", 0}, {"failed", 1}}));
        // The refusal leaves the Trash place untouched and creates nothing at the source.
        EXPECT_TRUE(exists(c.trashed));
        EXPECT_FALSE(exists(c.source));
    }
}

TEST_P(CleanTest, ALinkOnTheWayBackIsRefused) {
    std::string path = offered("app/cache.bin");
    trash({path});
    // The folder the item came from became a link to somewhere else.
    fs::remove_all(junk + "/app");
    fs::create_directories(root + "/elsewhere");
    // The original folder is now a link to elsewhere, so restoring through it would write there.
    fs::create_directory_symlink(root + "/elsewhere", junk + "/app");
    EXPECT_EQ(SystemTools::putBack("batch01")["failed"], 1);
    // elsewhere stays empty and the item stays in the Trash, counted as failed.
    EXPECT_TRUE(fs::is_empty(root + "/elsewhere"));
    EXPECT_TRUE(exists(places.trashDir + "/cache.bin"));
}

TEST_P(CleanTest, ItemsFinderMovedArePutBackByHand) {
    std::string a = junk + "/a.txt", b = offered("b.txt");
    // "finder" as the Trash place marks an item Finder moved, whose place is unknown, so it can
    // only be put back by hand.
    SystemTools::logTrash("finder01", a, "finder");
    // A batch holding only such items gives a note instead of counts.
    EXPECT_EQ(SystemTools::putBack("finder01"), (Json{{"restored", 0}, {"note", std::string(SystemTools::finderOnlyNote)}}));

    trash({b}, true, "mixed01");
    // Adds a Finder row to a batch that also has a normal move, so the counts show one restored
    // and one manual.
    SystemTools::logTrash("mixed01", a, "finder");
    EXPECT_EQ(SystemTools::putBack("mixed01"),
              (Json{{"restored", 1}, {"gone", 0}, {"taken", 0}, {"manual", 1}, {"failed", 0}}));
    EXPECT_TRUE(exists(b));
}

TEST_P(CleanTest, FullDiskAccessIsWhetherTheFirstPrivateFolderCanBeListed) {
    // With no private folder present the check has nothing to fail on.
    EXPECT_TRUE(SystemTools::hasFullDiskAccess()); // none of the folders exists
    fs::create_directories(home + "/Library/Mail");
    fs::create_directories(home + "/Library/Safari");
    // Mode 0 makes Safari unlistable for anyone but root, while Mail stays open.
    ASSERT_EQ(chmod((home + "/Library/Safari").c_str(), 0), 0);
    handOver();
    // Asked in a child, since root could list the locked folder anyway.
    auto answer = asOrdinaryUser([] { return Json(SystemTools::hasFullDiskAccess()); });
    ASSERT_TRUE(answer);
    // Linux has no such permission; a Mac's answer is the first existing folder's, though Mail could
    // be listed.
    EXPECT_EQ(*answer, isLinux());
    // With the locked folder gone, the first existing folder is Mail, which can be listed.
    fs::remove(home + "/Library/Safari");
    EXPECT_TRUE(SystemTools::hasFullDiskAccess());
}

// ---- the desktop's own Trash tools

TEST_F(LinuxCleanTest, PutBackLeavesAStrangerThatTookTheTrashNameAlone) {
    // Larkspin cleans a/notes.txt; the Trash is then emptied elsewhere, and the desktop trashes another
    // notes.txt from b/, which takes the same name in the Trash.
    std::string mine = offered("a/notes.txt", "mine");
    // Larkspin's own clean moves mine into the Trash as notes.txt.
    ASSERT_EQ(trash({mine})["moved"], Json::array({mine}));
    std::string stranger = junk + "/b/notes.txt";
    writeFile(places.trashDir + "/notes.txt", "stranger");
    // The stranger's record is percent-encoded as the desktop writes it and names a different
    // original place.
    writeFile(places.trashInfoDir + "/notes.txt.trashinfo",
              "[Trash Info]\nPath=" + platform::percentEncodePath(stranger) + "\nDeletionDate=2026-01-02T03:04:05\n");
    // The entry in the Trash is not the one moved, so nothing counts as waiting.
    EXPECT_EQ(SystemTools::lastClean()["waiting"], 0);
    Json result = SystemTools::putBack("batch01");
    EXPECT_EQ(result["restored"], 0);
    // The stranger is not taken for our item; ours counts as gone and both the stranger and its
    // record stay.
    EXPECT_EQ(result["gone"], 1);
    EXPECT_FALSE(exists(mine));
    EXPECT_EQ(readFile(places.trashDir + "/notes.txt"), "stranger");
    EXPECT_TRUE(exists(places.trashInfoDir + "/notes.txt.trashinfo"));
}

class TrashCli : public LinuxCleanTest {
  protected:
    void SetUp() override {
        // command -v prints nothing unless both tools are found, and the test is then skipped.
        if (output("command -v trash-list && command -v trash-restore").empty()) GTEST_SKIP() << "trash-cli is missing";
        LinuxCleanTest::SetUp();
    }
    std::string run(const std::string& tool, const std::string& folder, const std::string& input = "") {
        // env -i clears the whole environment, so the tools see only the temporary HOME and
        // XDG_DATA_HOME and never the real Trash.
        std::string env = "env -i PATH=/usr/bin:/bin HOME=" + Guard::shQuote(home) +
                          " XDG_DATA_HOME=" + Guard::shQuote(dataHome);
        // Input reaches the tool through printf; the shell-quoted text is its format string, so
        // "0\n" ends with a newline.
        std::string feed = input.empty() ? "" : "printf " + Guard::shQuote(input) + " | ";
        // Standard error is merged so prompts and complaints show in the captured text.
        return output("cd " + Guard::shQuote(folder) + " && " + feed + env + " " + tool + " 2>&1");
    }
};

TEST_F(TrashCli, WhatWasCleanedIsListedAndRestoredByTheDesktopTools) {
    // A space and a percent sign check that the records the cleaner writes are decoded back to the
    // same path by the desktop tools.
    std::string report = offered("app/report 1%.txt", "report");
    std::string other = offered("docs/other.txt", "other");
    ASSERT_EQ(trash({report, other})["moved"].size(), 2u);

    std::string listed = run("trash-list", home);
    EXPECT_NE(listed.find(report), std::string::npos) << listed;
    EXPECT_NE(listed.find(other), std::string::npos) << listed;

    // trash-restore offers what was trashed from the current folder and below; the one item there is 0.
    fs::create_directories(junk + "/docs");
    // Answers the prompt with 0, the only item trashed from junk/docs.
    std::string prompt = run("trash-restore", junk + "/docs", "0\n");
    EXPECT_NE(prompt.find("What file to restore"), std::string::npos) << prompt;
    EXPECT_EQ(readFile(other), "other") << prompt;

    // Our own put back restores the rest; nothing is left listed.
    EXPECT_EQ(SystemTools::putBack("batch01"),
              (Json{{"restored", 1}, {"gone", 1}, {"taken", 0}, {"manual", 0}, {"failed", 0}}));
    EXPECT_EQ(readFile(report), "report");
    listed = run("trash-list", home);
    // No path under the junk folder remains listed, so no record of the batch is left.
    EXPECT_EQ(listed.find(junk), std::string::npos) << listed;
}

TEST_F(TrashCli, EmptyingLeavesTheDesktopNothingToList) {
    std::string path = offered("app/report.txt");
    // The first call logs a move; the second empties the Trash, and the desktop must then list
    // nothing from junk.
    trash({path});
    registry.addPaths({places.trashDir});
    EXPECT_EQ(trash({places.trashDir})["moved"], Json::array({places.trashDir}));
    EXPECT_EQ(run("trash-list", home).find(junk), std::string::npos);
}

} // namespace
