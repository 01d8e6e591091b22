// The uninstaller's finders and the app list they read, against a Mac-shaped home in a
// temporary folder: .app bundles with real property lists (XML and binary, some recorded on a Mac), a
// Library tree with leftovers, and a stand-in for mdfind that answers per query and logs every call.
#include "store/registry.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/fake/fake_keychain.hpp"
#include "platform/services.hpp"
#include "scan/app_paths.hpp"
#include "scan/guard.hpp"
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
#include <plist/plist.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace larkspin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The allocation unit the expected sizes are built from; the size test expects each directory to
// add one kBlock of its own on top of its files.
constexpr std::int64_t kBlock = 4096;

// LARKSPIN_SOURCE_DIR comes from the build, so fixtures are found by absolute path whatever the
// working directory.
std::string fixture(const std::string& name) {
    return std::string(LARKSPIN_SOURCE_DIR) + "/tests/fixtures/infoplist/" + name;
}

// Creates the parent folders first so callers can write deep Library paths in one call; binary
// mode keeps property list bytes unchanged.
void writeFile(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// A property list dictionary of string values (and one optional array of strings), as XML or binary.
std::string plistText(const std::vector<std::pair<std::string, std::string>>& strings, bool binary,
                      const std::vector<std::string>& programArguments = {}) {
    // Keys are added in the order given; ProgramArguments is only added when non-empty, so a job
    // without it really has no such key.
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : strings)
        plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    if (!programArguments.empty()) {
        plist_t array = plist_new_array();
        for (const auto& a : programArguments)
            plist_array_append_item(array, plist_new_string(a.c_str()));
        plist_dict_set_item(dict, "ProgramArguments", array);
    }
    // The serialisers allocate `out`; the text is copied by `length` because a binary list may
    // hold NUL bytes, then freed with the matching free function.
    char* out = nullptr;
    std::uint32_t length = 0;
    std::string text;
    if (binary) {
        plist_to_bin(dict, &out, &length);
        text.assign(out, length);
        plist_to_bin_free(out);
    } else {
        plist_to_xml(dict, &out, &length);
        text.assign(out, length);
        plist_to_xml_free(out);
    }
    // Freeing the dictionary also frees the strings and the array set into it, which libplist
    // hands over to the dictionary.
    plist_free(dict);
    return text;
}

// A workspace whose running apps the test chooses.
class ScriptedWorkspace final : public platform::Workspace {
  public:
    // The orphan test pushes an app here so that its vendor counts as running.
    std::vector<RunningApp> running;
    bool openURL(const std::string&) override { return true; }
    bool openFile(const std::string&) override { return true; }
    bool reveal(const std::string&) override { return true; }
    std::vector<RunningApp> runningApps() override { return running; }
    bool launchApp(const std::string&) override { return true; }
    bool askToQuit(int) override { return true; }
    std::optional<std::string> iconPNG(const std::string&, int) override { return std::nullopt; }
    std::optional<std::string> appName(const std::string&) override { return std::nullopt; }
    std::optional<std::string> accentHex() override { return std::nullopt; }
    std::string computerName() override { return "Test"; }
};

// Each test gets a fresh temporary root with a Mac-like home and app folders, the Mac profile
// installed, and the mdfind stub in place.
class UninstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the created folder's name.
        char pattern[] = "/tmp/larkspin-uninstall-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // Resolves any link in the temporary path so the expected paths use the same resolved form
        // the finders report.
        char real[PATH_MAX];
        ASSERT_NE(realpath(pattern, real), nullptr);
        root = real;
        home = root + "/Users/ann";
        lib = home + "/Library";
        apps = root + "/Applications";
        // userApps is not created here; app() creates it on first use, so some tests run with that
        // app folder missing.
        userApps = home + "/Applications";
        fs::create_directories(lib);
        fs::create_directories(apps);
        // The workspace must exist before install(), which copies the pointer into the platform
        // services.
        workspace = std::make_shared<ScriptedWorkspace>();
        // The stub is installed after the profile, so every test starts with a Spotlight that
        // answers the Finder query.
        install(platform::Profile::Mac);
        mdfind();
    }

    void TearDown() override {
        // The hooks are undone before the root is removed, so the next test starts from the real
        // clock and default places and tools.
        clock::setWall({});
        Uninstall::setPlacesForTesting(std::nullopt);
        Uninstall::resetForTesting();
        platform::install({});
        Integrity::resetForTesting();
        Vault::resetForTesting();
        fs::remove_all(root);
    }

    // The profile's places for the temporary home, with the app folders inside the temporary folder.
    // The system places are folders in the home that the privileged-move rule does not cover, so what
    // is found there shows that the rule is asked; the world test covers /Library itself.
    void install(platform::Profile profile) {
        // Builds the places for the chosen profile with the temporary home, then swaps in
        // test-owned app folders.
        platform::Platform p;
        p.places = platform::placesFor(profile, home);
        if (profile == platform::Profile::Mac)
            p.places.appFolders = {apps, userApps};
        else {
            // Everything the XDG variables could point elsewhere stays inside the temporary home.
            p.places.dataDir = home + "/.local/share/larkspin";
            p.places.trashDir = home + "/.local/share/Trash/files";
            p.places.trashInfoDir = home + "/.local/share/Trash/info";
            p.places.appFolders = {"/usr/share/applications", home + "/.local/share/applications"};
        }
        // keychain is set by its in-class initialiser and workspace by SetUp, so both already
        // exist on every call.
        p.services.keychain = keychain;
        p.services.workspace = workspace;
        platform::install(std::move(p));
        // Integrity and Vault are reset after each install so neither keeps state from the places
        // installed before.
        Integrity::resetForTesting();
        Vault::resetForTesting();
        // The leftover places are derived from the places just installed; only the Mac table gets
        // its system entries replaced.
        auto table = Uninstall::placesFor(platform::places());
        if (profile == platform::Profile::Mac)
            table.system = {{home + "/System Library/LaunchDaemons", "Background item, all users"},
                            {home + "/System Library/Caches", "Cache, all users"}};
        Uninstall::setPlacesForTesting(table);
    }

    // An .app bundle with a generated Info.plist (XML unless binary).
    static std::string app(const std::string& folder, const std::string& file, const std::string& bid,
                           bool binary = false, const std::string& bundleName = {}) {
        // The Info.plist holds the identifier and the APPL package type, plus CFBundleName only
        // when a bundle name is given.
        std::string path = folder + "/" + file;
        std::vector<std::pair<std::string, std::string>> keys = {{"CFBundleIdentifier", bid},
                                                                 {"CFBundlePackageType", "APPL"}};
        if (!bundleName.empty())
            keys.emplace_back("CFBundleName", bundleName);
        writeFile(path + "/Contents/Info.plist", plistText(keys, binary));
        // An 8192-byte executable gives each generated bundle a real size.
        writeFile(path + "/Contents/MacOS/exe", std::string(8192, 'x'));
        return path;
    }

    // An .app bundle with a property list recorded on a Mac.
    static std::string recordedApp(const std::string& folder, const std::string& file,
                                   const std::string& plist) {
        // The recorded list is copied byte for byte; these bundles get no executable.
        std::string path = folder + "/" + file;
        fs::create_directories(path + "/Contents");
        fs::copy_file(fixture(plist), path + "/Contents/Info.plist");
        return path;
    }

    // A file of exactly `bytes` allocated bytes.
    static void file(const std::string& path, std::int64_t bytes, double days = 0) {
        // Only whole blocks are allowed, since allocation rounds up; a failed ASSERT leaves only
        // this helper, but the test is already marked failed.
        ASSERT_EQ(bytes % kBlock, 0) << path;
        fs::create_directories(fs::path(path).parent_path());
        // O_TRUNC makes a second call on the same path start from an empty file.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        if (bytes > 0) {
            // posix_fallocate reserves real blocks without writing data; zero bytes is skipped
            // because posix_fallocate rejects a length of zero.
            ASSERT_EQ(::posix_fallocate(fd, 0, bytes), 0) << path;
        }
        ::close(fd);
        // Confirms the filesystem allocated exactly `bytes`, so the sizes the tests expect are not
        // thrown off by extra blocks.
        ASSERT_EQ(Protect::size(path), bytes) << path;
        // Aging comes last because creating and allocating the file sets its modification time to
        // now.
        age(path, days);
    }

    // Sets the modification time of the item itself (not a link's target) to `days` ago.
    static void age(const std::string& path, double days) {
        // Days become whole seconds before subtracting, e.g. 90 days is 7,776,000 seconds;
        // fractions of a second are dropped.
        auto when = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::seconds>(
                                                           std::chrono::duration<double>(days * 86'400.0));
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
        // Access and modification times are both set to the same second with zero nanoseconds.
        struct timespec times[2] = {{secs, 0}, {secs, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    // A folder holding one file of `bytes`, the folder aged after the file.
    static void folder(const std::string& path, std::int64_t bytes, double days = 0) {
        // Adding the file changes the folder's modification time, so the folder is aged again
        // afterwards.
        file(path + "/data", bytes, days);
        age(path, days);
    }

    // The stand-in mdfind: answers the Finder query with a path when spotlight is true, then the
    // replies given per key (output and exit status); any other query answers nothing with status 0.
    // Every call's argument is logged.
    void mdfind(bool spotlight = true,
                const std::map<std::string, std::pair<std::string, int>>& replies = {}) {
        // Each call appends its joined arguments to the log, then the whole argument string picks
        // a case; the log path is single-quoted into the script.
        std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls() + "'\ncase \"$*\" in\n";
        // Answering the Finder query with a path is what makes Spotlight count as working.
        if (spotlight)
            script += "  \"kMDItemCFBundleIdentifier ==[c] 'com.apple.finder'\") "
                      "echo /System/Library/CoreServices/Finder.app; exit 0;;\n";
        // Keys are matched exactly, so tests pass identifiers in lower case, the form the finders
        // query; printf '%s' adds no newline of its own.
        for (const auto& [key, reply] : replies)
            script += "  \"kMDItemCFBundleIdentifier ==[c] '" + key + "'\") printf '%s' '" + reply.first +
                      "'; exit " + std::to_string(reply.second) + ";;\n";
        // Any other query prints nothing and exits 0, which reads as the app not being found.
        script += "esac\nexit 0\n";
        std::string path = root + "/bin/mdfind";
        writeFile(path, script);
        // Owner read, write and execute, so the script can be run directly.
        fs::permissions(path, fs::perms::owner_all);
        // Points Uninstall at the stub with a ten-second limit per call.
        Uninstall::resetForTesting(Uninstall::Tools{path, std::chrono::seconds(10)});
    }
    // The log lives in the root, so TearDown removes it with everything else.
    std::string calls() const { return root + "/mdfind.calls"; }
    // A log that was never written opens as empty, giving an empty list; the no-query tests rely
    // on that.
    std::vector<std::string> mdfindCalls() const {
        std::vector<std::string> lines;
        std::ifstream in(calls());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // The exact argument the finders pass and the stub matches; ==[c] is Spotlight's
    // case-insensitive comparison.
    static std::string query(const std::string& key) {
        return "kMDItemCFBundleIdentifier ==[c] '" + key + "'";
    }

    // Expected megabytes go through the same size and decimalMB conversion as the code, so
    // rounding agrees.
    static double mb(const std::string& path) { return text::decimalMB(Protect::size(path)); }

    std::string root, home, lib, apps, userApps;
    std::shared_ptr<ScriptedWorkspace> workspace;
    std::shared_ptr<platform::fake::FakeKeychain> keychain = std::make_shared<platform::fake::FakeKeychain>();
    // Collects every path the finders report; tests check it with hasPath to see what was
    // registered.
    Registry registry;
};

// ---- the pure helpers ----

TEST(UninstallHelpers, StemFoldsAndStripsEachKnownEndingOnceInOrder) {
    // Endings are tried once each, in a fixed order, after folding case: in "a.plist.plist" only
    // the last ".plist" goes, and in "….plist.savedState" the .plist test fails first, so ".plist"
    // survives once .savedState is removed.
    struct Case {
        std::string name, stem;
    };
    for (const auto& c : std::vector<Case>{
             {"com.example.Notebook.plist", "com.example.notebook"},
             {"com.example.Notebook.savedState", "com.example.notebook"},
             {"com.example.Notebook.savedState.plist",
              "com.example.notebook"}, // .plist first, then .savedstate
             {"com.example.Notebook.plist.savedState",
              "com.example.notebook.plist"}, // .plist was tried first
             {"Cookies.binarycookies", "cookies"},
             {"com.example.Notebook.LOCKFILE", "com.example.notebook"},
             {"com.apple.LSSharedFileList.RecentDocuments.sfl3",
              "com.apple.lssharedfilelist.recentdocuments"},
             {"x.sfl2", "x"},
             {"a.plist.plist", "a.plist"},
             {"Notebook", "notebook"},
             {"Cafe\xcc\x81", "caf\xc3\xa9"}, // decomposed é is composed, as a Mac's file names may be
         })
        EXPECT_EQ(Uninstall::stem(c.name), c.stem) << c.name;
}

// Dotted words with at least two parts, no empty part, ASCII only, "_" allowed only after the
// first part, at most 155 characters in all.
TEST(UninstallHelpers, BundleIdentifiersAreDottedWordsOfAtMost155Characters) {
    struct Case {
        std::string text;
        bool ok;
    };
    // "com." plus 151 letters is exactly 155 characters; one more letter makes 156 and is
    // rejected.
    std::string longest = "com." + std::string(151, 'a');
    for (const auto& c : std::vector<Case>{
             {"com.example.Notebook", true},
             {"example.Pad", true},
             {"com.example.app-2", true},
             {"com.ex_ample.app", true}, // "_" after the first part
             {"co-m.example", true},
             {"co_m.example", false}, // not in the first part
             {"com", false},
             {"com.", false},
             {".com.example", false},
             {"com..example", false},
             {"com.example.", false},
             {"com.exa mple", false},
             {"com.ex\xc3\xa4mple", false},
             {"", false},
             {longest, true},
             {longest + "a", false},
         })
        EXPECT_EQ(Uninstall::isBundleID(c.text), c.ok) << c.text;
}

// An identifier tie, "exact", wins when the stem equals the identifier, starts with it and a dot,
// ends with a dot and it, or holds it between dots; otherwise a name of three or more characters
// may match the stem whole, "name".
TEST(UninstallHelpers, MatchTiesANameToTheIdentifierOrElseToTheExactAppName) {
    struct Case {
        std::string file, bid, app;
        std::optional<std::string> expected;
    };
    // The cases show the limits: a longer word after the identifier or a letter before it is no
    // tie, and a two-part identifier only matches itself, never by name.
    const std::string nb = "com.example.Notebook";
    for (const auto& c : std::vector<Case>{
             {"com.example.Notebook.plist", nb, "Notebook", "exact"},
             {"COM.EXAMPLE.NOTEBOOK", nb, "Notebook", "exact"},
             {"com.example.Notebook.0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.plist", nb, "Notebook", "exact"},
             {"com.example.Notebook.helper", nb, "Notebook", "exact"},       // starts with it and a dot
             {"ABCDE12345.com.example.Notebook", nb, "Notebook", "exact"},   // ends with a dot and it
             {"group.com.example.Notebook.shared", nb, "Notebook", "exact"}, // holds it between dots
             {"com.example.Notebookish", nb, "Notebook", std::nullopt},
             {"xcom.example.Notebook", nb, "Notebook", std::nullopt},
             {"Notebook", nb, "Notebook", "name"},
             {"NOTEBOOK.plist", nb, "Notebook", "name"},
             {"Notebook Pro", nb, "Notebook", std::nullopt},
             {"Caf\xc3\xa9", "com.example.cafe", "Cafe\xcc\x81", "name"}, // composition aside
             {"Pad", "com.example.pad2", "Pad", "name"},                  // three characters
             {"Go", "com.example.go", "Go", std::nullopt},                // two never match by name
             {"\xc3\xa9", "com.example.e", "\xc3\xa9", std::nullopt},     // one character, two bytes
             // Two parts: only the identifier itself.
             {"example.Pad.plist", "example.Pad", "Pad", "exact"},
             {"example.Pad.helper", "example.Pad", "Sketch", std::nullopt},
             {"team.example.Pad", "example.Pad", "Sketch", std::nullopt},
             // Not an identifier: nothing, not even the name.
             {"Notebook", "not an id", "Notebook", std::nullopt},
             {"Notebook", "", "Notebook", std::nullopt},
         })
        EXPECT_EQ(Uninstall::match(c.file, c.bid, c.app), c.expected) << c.file << " / " << c.bid;
}

// ---- the app list ----

TEST_F(UninstallTest, AppPathsTakesBundlesAndOneFolderLevelBelowButNotUtilitiesOrHiddenFolders) {
    // Bundles straight in an app folder and one folder below count; deeper bundles, Utilities and
    // hidden folders do not.
    app(apps, "Notebook.app", "com.example.Notebook");
    app(apps, "Archive.app", "com.example.Archive");
    app(apps + "/Tools", "Journal.app", "org.journal.Journal");
    app(apps + "/Tools/Deeper", "Deep.app", "org.deep.Deep");     // two levels down: not taken
    app(apps + "/Utilities", "Console.app", "com.apple.Console"); // Utilities is skipped
    app(apps + "/.hidden", "Secret.app", "org.secret.Secret");    // so are hidden folders
    app(userApps, "Sketchpad.app", "com.example.Sketchpad");
    writeFile(apps + "/README.txt", "not an app");
    // Without a root the link is listed under its own name, and the results are sorted within each
    // app folder, system folder first.
    fs::create_symlink(apps + "/Notebook.app", apps + "/Linked.app");
    EXPECT_EQ(Protect::appPaths(std::nullopt),
              (std::vector<std::string>{apps + "/Archive.app", apps + "/Linked.app", apps + "/Notebook.app",
                                        apps + "/Tools/Journal.app", userApps + "/Sketchpad.app"}));

    // With a root (a drive), only real folders count: the link and a file named like an app are not.
    writeFile(apps + "/Plain file.app", "x");
    // With a root only that folder is searched, so userApps is left out, and the link and the
    // plain file named like a bundle are skipped.
    EXPECT_EQ(Protect::appPaths(apps),
              (std::vector<std::string>{apps + "/Archive.app", apps + "/Notebook.app",
                                        apps + "/Tools/Journal.app"}));
    // A root that does not exist gives an empty list, not an error.
    EXPECT_TRUE(Protect::appPaths(root + "/missing").empty());
}

TEST_F(UninstallTest, TheLinuxProfileListsNoApps) {
    // Switching profiles reinstalls the places; the Linux app folders point at .desktop folders.
    install(platform::Profile::Linux);
    // Its app folders hold .desktop files; what Larkspin could uninstall there is the package manager's.
    writeFile(home + "/.local/share/applications/org.gnome.Notebook.desktop", "[Desktop Entry]\n");
    // The .desktop file does not make an app; appPaths still finds nothing on this profile.
    EXPECT_EQ(platform::places().appFolders.back(), home + "/.local/share/applications");
    EXPECT_TRUE(Protect::appPaths(std::nullopt).empty());
    // The Linux table has no system places, and its first user place is still the Application
    // Support folder under the home's Library.
    EXPECT_TRUE(Uninstall::placesFor(platform::places()).system.empty());
    EXPECT_EQ(Uninstall::placesFor(platform::places()).user.front().folder, lib + "/Application Support");
}

// A link to a folder counts zero bytes rather than its target's size, and a missing path counts
// zero as well.
TEST_F(UninstallTest, SizeIsTheScannersAllocatedSizeAndALinkCountsNothing) {
    folder(lib + "/Caches/com.example.Notebook", 40960);
    file(lib + "/Caches/com.example.Notebook/more/inner", 8192);
    fs::create_symlink(lib + "/Caches/com.example.Notebook", lib + "/Caches/link");
    Scanner scanner(registry);
    EXPECT_EQ(Protect::size(lib + "/Caches/com.example.Notebook"),
              scanner.sizeOf(lib + "/Caches/com.example.Notebook"));
    // 40960 for the data file, 8192 for the inner file, and one block each for the folder and its
    // "more" subfolder: 57,344 bytes.
    EXPECT_EQ(Protect::size(lib + "/Caches/com.example.Notebook"), 40960 + 8192 + 2 * kBlock);
    EXPECT_EQ(Protect::size(lib + "/Caches/link"), 0);
    EXPECT_EQ(Protect::size(lib + "/Caches/missing"), 0);
}

// Identity reads the identifier from XML, binary and recorded lists alike; lists with no usable
// identifier, or an identifier starting with com.apple., give nothing.
TEST_F(UninstallTest, IdentityReadsTheIdentifierAndNamesTheAppByItsFile) {
    // The name is the file's, not the bundle's own (CFBundleName), as the file manager shows it.
    auto xml = app(apps, "Notebook.app", "com.example.Notebook", false, "Notebook Deluxe");
    auto binary = app(apps, "Sketch.app", "com.example.Sketch", true);
    auto recorded = recordedApp(apps, "SignedApp.app", "DevSignedApp.app-Info-xcode14.plist");
    auto safari = recordedApp(apps, "Safari.app", "Safari.app-Info.plist");
    auto garageBand = recordedApp(apps, "GarageBand.app", "GarageBand.app-Info.binary.plist");
    auto badId = app(apps, "Bad.app", "not an identifier");
    // A bundle folder with no Info.plist; identity gives nothing for it, as for a bundle that is
    // missing.
    fs::create_directories(apps + "/Empty.app/Contents");

    auto expect = [](const std::string& path, const std::string& bid, const std::string& name) {
        auto id = Uninstall::identity(path);
        ASSERT_TRUE(id) << path;
        EXPECT_EQ(id->bid, bid);
        EXPECT_EQ(id->name, name);
    };
    expect(xml, "com.example.Notebook", "Notebook");
    expect(binary, "com.example.Sketch", "Sketch");
    expect(recorded, "com.zoo.SignedApp", "SignedApp");
    EXPECT_FALSE(Uninstall::identity(safari));     // com.apple.: the system's own apps are never matched
    EXPECT_FALSE(Uninstall::identity(garageBand)); // the same from a binary list
    EXPECT_FALSE(Uninstall::identity(badId));
    EXPECT_FALSE(Uninstall::identity(apps + "/Empty.app"));
    EXPECT_FALSE(Uninstall::identity(apps + "/Missing.app"));

    // installed() lists every app with an identifier, Apple's and malformed ones too.
    std::vector<std::pair<std::string, std::string>> listed;
    // installed() keeps every bundle whose list holds an identifier, rejected ones included; the
    // empty and the missing bundle are not listed.
    for (const auto& i : Uninstall::installed())
        listed.emplace_back(i.bid, i.name);
    EXPECT_EQ(listed,
              (std::vector<std::pair<std::string, std::string>>{{"not an identifier", "Bad"},
                                                                {"com.apple.garageband10", "GarageBand"},
                                                                {"com.example.Notebook", "Notebook"},
                                                                {"com.apple.Safari", "Safari"},
                                                                {"com.zoo.SignedApp", "SignedApp"},
                                                                {"com.example.Sketch", "Sketch"}}));
}

// The Program key wins over ProgramArguments; with no Program the first argument is used, and
// anything unreadable gives an empty string.
TEST_F(UninstallTest, ProgramIsTheJobsProgramElseItsFirstArgument) {
    std::string agents = lib + "/LaunchAgents";
    // a.plist holds both keys, so "/opt/other" must be ignored.
    writeFile(agents + "/a.plist", plistText({{"Label", "a"}, {"Program", "/opt/a"}}, false, {"/opt/other"}));
    writeFile(agents + "/b.plist", plistText({{"Label", "b"}}, true, {"/opt/b", "--flag"}));
    writeFile(agents + "/c.plist", plistText({{"Label", "c"}}, false));
    writeFile(agents + "/d.plist", "not a property list");
    // The link points at a readable job, so an empty answer shows the link is not followed.
    fs::create_symlink(agents + "/a.plist", agents + "/e.plist"); // never read through a link
    EXPECT_EQ(Uninstall::program(agents + "/a.plist"), "/opt/a");
    EXPECT_EQ(Uninstall::program(agents + "/b.plist"), "/opt/b");
    EXPECT_EQ(Uninstall::program(agents + "/c.plist"), "");
    EXPECT_EQ(Uninstall::program(agents + "/d.plist"), "");
    EXPECT_EQ(Uninstall::program(agents + "/e.plist"), "");
    EXPECT_EQ(Uninstall::program(agents + "/missing.plist"), "");
}

// ---- leftovers ----

TEST_F(UninstallTest, LeftoversListWhatTheNameTiesToThisAppAndToNoOther) {
    // Notebook is the app being removed; the other bundles exist so their identifiers and names
    // are known to the finder.
    const std::string notebook = app(apps, "Notebook.app", "com.example.Notebook");
    // Caches named after the longer identifier go to this app, not to Notebook, even though they
    // start with Notebook's identifier and a dot.
    app(apps, "Notebook Sync.app", "com.example.Notebook.sync"); // claims its own longer identifier
    app(userApps, "Sketchpad.app", "com.example.Sketchpad");
    app(apps + "/Tools", "Journal.app", "org.journal.Journal");
    // The exclusion list is saved with "~" for the home; the cookie file under that folder must
    // therefore not appear.
    ASSERT_TRUE(Store::saveSettings({{"excl", {"~/Library/Cookies"}}}));

    // What is found, with a size of its own each so that the order is fixed.
    struct Expected {
        std::string path;
        std::string where;
        bool exact;
    };
    // Sizes descend so the exact items come out in a fixed order; each folder adds one block of
    // its own to its file.
    folder(lib + "/Caches/com.example.Notebook", 50 * kBlock * 10);                      // 2.0 MB
    folder(lib + "/Containers/com.example.Notebook", 40 * kBlock * 10);                  // 1.6 MB
    folder(lib + "/Group Containers/ABCDE12345.com.example.Notebook", 30 * kBlock * 10); // 1.2 MB
    folder(lib + "/Saved Application State/com.example.Notebook.savedState", 20 * kBlock * 10);
    file(lib + "/Preferences/com.example.Notebook.plist", 12 * kBlock * 10);
    file(lib + "/Preferences/ByHost/com.example.Notebook.0F1E2D3C-4B5A.plist", 2 * kBlock);
    file(lib + "/HTTPStorages/com.example.Notebook.binarycookies", 10 * kBlock * 10);
    // Starts with Notebook's identifier and a dot, and no installed app claims the longer name, so
    // it counts as Notebook's.
    folder(lib + "/Caches/com.example.Notebook.extra", 8 * kBlock * 10); // no app has this identifier
    folder(lib + "/Application Support/Notebook", 60 * kBlock * 10);     // by name, however large
    folder(lib + "/Logs/notebook", 5 * kBlock * 10);                     // by name, letter case aside
    // Neither launch job's name ties it to the app; both are found because their program sits
    // inside the bundle.
    writeFile(lib + "/LaunchAgents/com.example.notebook-agent.plist",
              plistText({{"Label", "agent"}, {"Program", notebook + "/Contents/MacOS/agent"}}, false));
    writeFile(lib + "/LaunchAgents/org.unrelated.job.plist",
              plistText({{"Label", "job"}}, true, {notebook + "/Contents/Library/helper", "--serve"}));

    // What is not.
    folder(lib + "/Caches/com.example.Notebook.sync", 8 * kBlock);       // another app's identifier
    folder(lib + "/Caches/com.example.Notebook.sync.cache", 8 * kBlock); // another app's, by its longer id
    folder(lib + "/Application Support/Sketchpad", 8 * kBlock);
    folder(lib + "/Application Support/Journal", 8 * kBlock);
    file(lib + "/Cookies/com.example.Notebook.binarycookies", 8 * kBlock); // excluded by the user
    // A job whose program is outside the bundle is not Notebook's.
    writeFile(lib + "/LaunchAgents/org.other.plist", plistText({{"Program", "/opt/other"}}, false));
    writeFile(lib + "/LaunchAgents/org.lookalike.plist",
              plistText({{"Program", notebook + ".old/Contents/MacOS/x"}}, false)); // not inside the bundle
    writeFile(lib + "/Preferences/org.program-is-not-looked-at-here.plist",
              plistText({{"Program", notebook + "/Contents/MacOS/x"}}, false)); // not a launch job folder
    // Items in the system places are left out because the privileged-move rule does not cover
    // these folders.
    folder(home + "/System Library/Caches/com.example.Notebook", 8 * kBlock);   // no privileged move here
    file(home + "/System Library/LaunchDaemons/com.example.Notebook.helper.plist", kBlock);

    // Exact matches come first, largest first; name matches follow, the larger Application Support
    // folder after every exact one.
    std::vector<Expected> expected = {
        {lib + "/Caches/com.example.Notebook", "Cache", true},
        {lib + "/Containers/com.example.Notebook", "App data", true},
        {lib + "/Group Containers/ABCDE12345.com.example.Notebook", "Shared app data", true},
        {lib + "/Saved Application State/com.example.Notebook.savedState", "Window positions", true},
        {lib + "/Preferences/com.example.Notebook.plist", "Settings", true},
        {lib + "/HTTPStorages/com.example.Notebook.binarycookies", "Web data", true},
        {lib + "/Caches/com.example.Notebook.extra", "Cache", true},
        {lib + "/Preferences/ByHost/com.example.Notebook.0F1E2D3C-4B5A.plist", "Settings", true},
        // Equal sizes keep the places' order.
        {lib + "/LaunchAgents/com.example.notebook-agent.plist", "Background item", true},
        {lib + "/LaunchAgents/org.unrelated.job.plist", "Background item", true},
        {lib + "/Application Support/Notebook", "App data", false},
        {lib + "/Logs/notebook", "Logs", false},
    };

    // Nothing blocks this app, so the result has no note key.
    Json result = Uninstall::leftovers(notebook, registry);
    EXPECT_FALSE(result.contains("note")) << result.dump();
    ASSERT_EQ(result["items"].size(), expected.size()) << result.dump(1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Json& item = result["items"][i];
        const auto& e = expected[i];
        // Each item has exactly five keys: path, where, exact, admin and mb.
        EXPECT_EQ(item.size(), 5u);
        EXPECT_EQ(item["path"], e.path) << i;
        EXPECT_EQ(item["where"], e.where) << e.path;
        EXPECT_EQ(item["exact"], e.exact) << e.path;
        EXPECT_EQ(item["admin"], false) << e.path;
        EXPECT_EQ(item["mb"], mb(e.path)) << e.path;
        EXPECT_TRUE(registry.hasPath(e.path)) << e.path;
    }
    // 50 × 4096 × 10 is 2,048,000 bytes, plus the folder's 4096 makes 2,052,096, which shows as
    // 2.1.
    EXPECT_EQ(result["items"][0]["mb"], 2.1); // 2,048,000 bytes and the folder's own block
    // The other app's cache is neither listed nor registered.
    EXPECT_FALSE(registry.hasPath(lib + "/Caches/com.example.Notebook.sync"));
}

// Two installed apps both shown as "Notebook" make that name ambiguous, so only the identifier
// match is kept.
TEST_F(UninstallTest, ANameAnotherAppAlsoHasIsNotANameMatch) {
    const std::string notebook = app(apps, "Notebook.app", "com.example.Notebook");
    app(userApps, "Notebook.app", "net.other.Notebook"); // a second app shown under the same name
    // "Go" has two characters, below the three a name match needs, so its Application Support
    // folder is never taken.
    const std::string go = app(apps, "Go.app", "com.example.go");
    folder(lib + "/Application Support/Notebook", 8 * kBlock);
    folder(lib + "/Caches/com.example.Notebook", 8 * kBlock);
    folder(lib + "/Application Support/Go", 8 * kBlock);
    folder(lib + "/Caches/com.example.go", 8 * kBlock);

    auto paths = [](const Json& result) {
        std::vector<std::string> out;
        for (const auto& item : result["items"])
            out.push_back(item["path"]);
        return out;
    };
    EXPECT_EQ(paths(Uninstall::leftovers(notebook, registry)),
              std::vector<std::string>{lib + "/Caches/com.example.Notebook"});
    EXPECT_EQ(paths(Uninstall::leftovers(go, registry)),
              std::vector<std::string>{lib + "/Caches/com.example.go"});
}

// Paths that are not plain, absolute paths to an identifiable bundle all give the same empty list
// with the note.
TEST_F(UninstallTest, AnAppLarkspinCannotIdentifyGetsOnlyTheNote) {
    const std::string safari = recordedApp(apps, "Safari.app", "Safari.app-Info.plist");
    folder(lib + "/Caches/com.apple.Safari", 8 * kBlock);
    folder(lib + "/Application Support/Safari", 8 * kBlock);
    const std::string notebook = app(apps, "Notebook.app", "com.example.Notebook");
    fs::create_directories(apps + "/Folder");
    fs::create_directories(apps + "/NoInfo.app/Contents");
    // The expected result is built from the code's own note constant; the next check pins its
    // wording.
    const Json cantTell = {{"items", Json::array()}, {"note", std::string(Uninstall::cantTellNote)}};
    EXPECT_EQ(cantTell["note"],
              "Larkspin can't tell which files belong to this app, so only the app itself is removed.");
    // "/Tools/../" and "//" are not normalised first, so these paths are treated as unidentifiable
    // even though the bundle exists.
    for (const std::string& path :
         {safari, apps + "/Tools/../Notebook.app", apps + "//Notebook.app", apps + "/Folder",
          apps + "/NoInfo.app", apps + "/Missing.app", std::string("Notebook.app")})
        EXPECT_EQ(Uninstall::leftovers(path, registry), cantTell) << path;
    // The system app's cache is not even registered when the note is returned.
    EXPECT_FALSE(registry.hasPath(lib + "/Caches/com.apple.Safari"));
    // An identifiable app with no leftovers gives an empty list and no note key at all.
    EXPECT_EQ(Uninstall::leftovers(notebook, registry), Json({{"items", Json::array()}}));
}

// managedNote works from the path and identifier alone; none of these bundles need to exist except
// where a folder is created.
TEST_F(UninstallTest, ManagedAppsAndAppsWithTheirOwnUninstallerGetANote) {
    const std::string adobe =
        "Adobe apps are installed and removed by the Creative Cloud app. Removing this one "
        "here leaves Adobe's shared files behind; Creative Cloud's own Uninstall removes all "
        "of it.";
    const std::string microsoft =
        "Microsoft 365 apps share their licence, fonts and updater. Removing this one "
        "here leaves those shared files for the others.";
    // A bundle whose name holds "Uninstall" beside the app in its own folder produces the
    // uninstaller note, which names it.
    fs::create_directories(apps + "/Vendor Suite/Vendor Uninstaller.app");
    // The Editor folder holds only a Help folder, so Editor gets no note.
    fs::create_directories(apps + "/Editor/Help");
    // Uninstaller-like items straight in an app folder are never looked at, so Notes and Tool get
    // no note.
    fs::create_directories(userApps + "/Uninstall Everything.app");
    writeFile(apps + "/Uninstall Notes.txt", "x");
    writeFile(apps + "/Long/" + std::string(101, 'u') + "ninstall", "x"); // not plain text of at most 100
    struct Case {
        std::string appPath, bid;
        std::optional<std::string> note;
    };
    for (const auto& c : std::vector<Case>{
             {apps + "/Photoshop.app", "com.adobe.Photoshop", adobe},
             {apps + "/Adobe Creative Cloud.app", "com.adobe.acc.AdobeCreativeCloud", std::nullopt},
             {apps + "/Microsoft Word.app", "com.microsoft.Word", microsoft},
             {apps + "/Microsoft Excel.app", "com.microsoft.Excel", microsoft},
             {apps + "/Microsoft PowerPoint.app", "com.microsoft.Powerpoint", microsoft},
             {apps + "/Microsoft Outlook.app", "com.microsoft.Outlook", microsoft},
             {apps + "/Microsoft OneNote.app", "com.microsoft.onenote.mac", microsoft},
             {apps + "/Microsoft Teams.app", "com.microsoft.teams2", std::nullopt},
             {apps + "/WordPad.app", "com.microsoft.wordpad", std::nullopt},
             {apps + "/Vendor Suite/Vendor.app", "com.vendor.Suite",
              "This app comes with its own uninstaller (Vendor Uninstaller.app, in the same folder). Using "
              "that "
              "removes everything the app installed."},
             {apps + "/Editor/Editor.app", "com.example.Editor",
              std::nullopt},                                           // a folder of its own, no uninstaller
             {apps + "/Notes.app", "com.example.Notes", std::nullopt}, // straight in an app folder
             {userApps + "/Tool.app", "com.example.Tool", std::nullopt},
             {apps + "/Long/Long.app", "com.example.Long", std::nullopt},
             {apps + "/Gone/Gone.app", "com.example.Gone", std::nullopt}, // a folder that cannot be listed
         })
        EXPECT_EQ(Uninstall::managedNote(c.appPath, c.bid), c.note) << c.appPath;

    // The note comes with the leftovers.
    const std::string vendor = app(apps + "/Vendor Suite", "Vendor.app", "com.vendor.Suite");
    // The bundle is created only now because leftovers needs an identity; its result carries the
    // same note managedNote gives.
    Json result = Uninstall::leftovers(vendor, registry);
    EXPECT_EQ(result["note"], *Uninstall::managedNote(vendor, "com.vendor.Suite"));
}

// ---- orphans ----

TEST_F(UninstallTest, OrphansAreOldLargeGroupsOfAnUnknownVendorThatSpotlightCannotFind) {
    // The running app's vendor, "io.running", protects io.running.Helper from being reported.
    workspace->running.push_back({77, "Runner", "io.running.Main", "/Applications/Runner.app"});
    ASSERT_TRUE(Store::saveSettings({{"excl", {"~/Library/Caches/net.excluded.App"}}}));
    // installedIds is passed in directly; orphans does not read the app folders for them.
    const std::vector<std::string> installedIds = {"com.example.Notebook", "org.parent.app.helper"};
    // Reported: three items of one group (first three parts of the stem), the newest 90 days old.
    folder(lib + "/Application Support/net.gone.Tracker", 150 * kBlock, 120);
    file(lib + "/Preferences/net.gone.Tracker.plist", kBlock, 90);
    folder(lib + "/Caches/net.gone.Tracker.helper", 100 * kBlock, 200);
    // Reported: just over 999,999 bytes.
    file(lib + "/Caches/org.big.One", 245 * kBlock, 61); // 1,003,520
    // Not reported.
    file(lib + "/Caches/org.small.One", 244 * kBlock, 400);         // 999,424: not more than 999,999
    folder(lib + "/Caches/org.fresh.Thing", 500 * kBlock, 59);      // changed within 60 days
    folder(lib + "/Caches/com.example.OldTool", 500 * kBlock, 400); // its vendor has an installed app
    folder(lib + "/Caches/io.running.Helper", 500 * kBlock, 400);   // its vendor has a running app
    folder(lib + "/Caches/org.parent.app", 500 * kBlock, 400);      // a known id starts with it
    folder(lib + "/Caches/org.elsewhere.App", 500 * kBlock, 400);   // Spotlight finds the app elsewhere
    folder(lib + "/Caches/org.failing.App", 500 * kBlock, 400);     // the query fails
    folder(lib + "/Caches/net.excluded.App", 500 * kBlock, 400);    // excluded by the user
    folder(lib + "/Caches/com.apple.Gone", 500 * kBlock, 400);
    folder(lib + "/Caches/group.net.gone.shared", 500 * kBlock, 400);
    folder(lib + "/Caches/com.larkspin.app.old", 500 * kBlock, 400);
    folder(lib + "/Caches/Some Folder", 500 * kBlock, 400);       // not shaped like an identifier
    folder(lib + "/Caches/toolongprefix.x.y", 500 * kBlock, 400); // first part of more than 8 letters
    folder(lib + "/Cookies/org.notlooked.At", 500 * kBlock, 400); // not an orphan place
    // The replies use lower-case keys because queries are made from the folded stems.
    mdfind(true,
           {{"org.elsewhere.app", {"/Volumes/Other/Elsewhere.app\n", 0}}, {"org.failing.app", {"", 1}}});

    // The callback counts progress checks; throwing from it cancels the search, as the cancel test
    // shows.
    int checks = 0;
    auto found = Uninstall::orphans(
        installedIds, [&] { ++checks; }, registry);
    ASSERT_EQ(found.size(), 2u);
    const std::vector<std::string> trackerPaths = {lib + "/Application Support/net.gone.Tracker",
                                                   lib + "/Caches/net.gone.Tracker.helper",
                                                   lib + "/Preferences/net.gone.Tracker.plist"};
    // The folder's file plus its own block, the helper folder's file plus its block, and the
    // plist: 253 blocks, or 1,036,288 bytes.
    std::int64_t trackerBytes = 151 * kBlock + 101 * kBlock + kBlock;
    // The meta text names the month of the newest item in the group.
    auto newest = std::chrono::system_clock::now() - 90 * 24h;
    EXPECT_EQ(found[0], Json({{"id", "orphan:net.gone.tracker"},
                              {"paths", trackerPaths},
                              {"cat", "orphan"},
                              {"name", "net.gone.tracker"},
                              {"mb", text::decimalMB(trackerBytes)},
                              {"meta", "3 items \u00b7 untouched since " + text::monthText(newest)},
                              {"tag", "App removed"}}));
    EXPECT_EQ(found[1]["id"], "orphan:org.big.one");
    EXPECT_EQ(found[1]["paths"], Json::array({lib + "/Caches/org.big.One"}));
    EXPECT_EQ(found[1]["mb"], 1.0);
    EXPECT_EQ(found[1]["meta"], "1 item \u00b7 untouched since " +
                                    text::monthText(std::chrono::system_clock::now() - 61 * 24h));
    for (const auto& path : trackerPaths)
        EXPECT_TRUE(registry.hasPath(path)) << path;
    // Spotlight found this app elsewhere, so it is not reported and not registered.
    EXPECT_FALSE(registry.hasPath(lib + "/Caches/org.elsewhere.App"));
    EXPECT_FALSE(registry.hasPath(lib + "/Caches/org.small.One"));

    // One Spotlight check, then one query per candidate, largest first.
    EXPECT_EQ(mdfindCalls(), (std::vector<std::string>{query("com.apple.finder"), query("org.elsewhere.app"),
                                                       query("org.failing.app"), query("net.gone.tracker"),
                                                       query("org.big.one")}));
    // The callback is only bounded from below, since it may also be called elsewhere.
    EXPECT_GE(checks, 4 + 4); // once per old group measured and once per candidate queried
}

// When the Finder query finds nothing, Spotlight does not count as working and no candidate is
// queried or reported.
TEST_F(UninstallTest, WithoutAWorkingSpotlightNothingIsReported) {
    folder(lib + "/Caches/net.gone.Tracker", 500 * kBlock, 400);
    mdfind(false);
    EXPECT_TRUE(Uninstall::orphans({}, {}, registry).empty());
    EXPECT_EQ(mdfindCalls(), std::vector<std::string>{query("com.apple.finder")});
    EXPECT_FALSE(registry.hasPath(lib + "/Caches/net.gone.Tracker"));

    // A Finder query that fails counts as not working, whatever it printed.
    std::filesystem::remove(calls());
    mdfind(false, {{"com.apple.finder", {"/System/Library/CoreServices/Finder.app", 1}}});
    EXPECT_FALSE(Uninstall::spotlightWorks());
    // So does a tool that cannot be started (its output then says why).
    Uninstall::resetForTesting(Uninstall::Tools{root + "/no-such-mdfind", std::chrono::seconds(5)});
    EXPECT_FALSE(Uninstall::spotlightWorks());
    EXPECT_TRUE(Uninstall::orphans({}, {}, registry).empty());
}

// 10 blocks plus the folder's block is 45,056 bytes, under the size limit, so not even the Finder
// check is made.
TEST_F(UninstallTest, NoCandidateMeansNoQueryAtAll) {
    folder(lib + "/Caches/net.gone.Tracker", 10 * kBlock, 400);
    EXPECT_TRUE(Uninstall::orphans({}, {}, registry).empty());
    EXPECT_TRUE(mdfindCalls().empty());
}

// On the Linux profile spotlightWorks is false without running the tool, and orphans makes no
// call.
TEST_F(UninstallTest, TheLinuxProfileNeverAsksSpotlight) {
    install(platform::Profile::Linux);
    folder(lib + "/Caches/net.gone.Tracker", 500 * kBlock, 400);
    EXPECT_FALSE(Uninstall::spotlightWorks());
    EXPECT_TRUE(Uninstall::orphans({}, {}, registry).empty());
    EXPECT_TRUE(mdfindCalls().empty());
}

TEST_F(UninstallTest, OnlyTheSixtyLargestGroupsAreChecked) {
    // 61 groups of 245 to 305 blocks, all over the limit and 100 days old; two-digit numbers keep
    // each name a distinct three-part stem.
    for (int i = 0; i < 61; ++i) {
        std::string name = std::string("org.gone") + (i < 10 ? "0" : "") + std::to_string(i) + ".app";
        // Each one block larger than the one before; the smallest is left out.
        file(lib + "/Caches/" + name, (245 + i) * kBlock, 100);
    }
    // Only the 60 largest are queried and all are reported; the log holds those 60 queries plus
    // the Finder check.
    auto found = Uninstall::orphans({}, {}, registry);
    ASSERT_EQ(found.size(), 60u);
    EXPECT_EQ(found.front()["name"], "org.gone60.app");
    EXPECT_EQ(found.back()["name"], "org.gone01.app");
    auto log = mdfindCalls();
    EXPECT_EQ(log.size(), 61u);
    EXPECT_EQ(std::count(log.begin(), log.end(), query("org.gone00.app")), 0);
    EXPECT_FALSE(registry.hasPath(lib + "/Caches/org.gone00.app"));
}

// Ten days old is inside the 60-day window, so nothing is reported under the real clock.
TEST_F(UninstallTest, TheCutoffFollowsTheInjectedClock) {
    folder(lib + "/Caches/net.gone.Tracker", 500 * kBlock, 10);
    EXPECT_TRUE(Uninstall::orphans({}, {}, registry).empty());
    auto later = std::chrono::system_clock::now() + 55 * 24h; // the folder is now 65 days old
    // Moving the injected wall clock 55 days ahead makes the folder 65 days old; TearDown puts the
    // clock back.
    clock::setWall([later] { return later; });
    auto found = Uninstall::orphans({}, {}, registry);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["name"], "net.gone.tracker");
}

// The exception from the callback is passed on to the caller, before anything is registered or any
// query is run.
TEST_F(UninstallTest, ACancelledScanStopsTheOrphanSearch) {
    folder(lib + "/Caches/net.gone.Tracker", 500 * kBlock, 400);
    EXPECT_THROW(Uninstall::orphans(
                     {}, [] { throw Cancelled{}; }, registry),
                 Cancelled);
    EXPECT_FALSE(registry.hasPath(lib + "/Caches/net.gone.Tracker"));
    EXPECT_TRUE(mdfindCalls().empty());
}

} // namespace
