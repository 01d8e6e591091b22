/*
 * Tests how Store picks the audit folder and how it names, writes, prunes, lists and reads audit
 * reports. Each Audit test runs in a fresh temporary home with the Mac profile and a fake keychain
 * installed, and Integrity and Vault are reset so no state from an earlier test carries over.
 * useFolder stores the folder choice through Store::saveSettings. put stages files directly in
 * home/Audits, so names and contents writeAudit would never make can be tested. dayBefore builds
 * date prefixes from the current clock, so the retention cases hold on any day. The pattern test
 * needs no fixture because matchesAuditPattern works on names alone.
 */
#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/fake/fake_keychain.hpp"
#include "platform/services.hpp"
#include "store/integrity.hpp"
#include "store/store.hpp"
#include "store/vault.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace larkspin;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

class Audit : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so tmpl becomes the created folder's path.
        char tmpl[] = "/tmp/larkspin-audit-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        char real[PATH_MAX];
        // realpath gives a home with no links in it, so the expected paths built from home compare
        // equal to the paths Store returns.
        ASSERT_NE(::realpath(tmpl, real), nullptr);
        home = real;
        platform::Platform p;
        p.places = platform::placesFor(platform::Profile::Mac, home);
        p.services.keychain = std::make_shared<platform::fake::FakeKeychain>();
        // install replaces the process-wide platform, so every Store call in the test sees this
        // home and keychain.
        platform::install(p);
        // The reset comes after install so that Integrity and Vault start again from the newly
        // installed fake keychain.
        Integrity::resetForTesting();
        Vault::resetForTesting();
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps teardown from throwing if removal fails.
        fs::remove_all(home, ec);
    }

    // Sets the audit folder and, when given, the retention in months.
    void useFolder(const std::string& folder, std::optional<int> keepMonths = std::nullopt) {
        // Only the keys given are set. Leaving out keepMonths leaves auditKeep absent, which
        // DefaultRetentionIsTwelveMonths shows means twelve months.
        Json s = Json::object();
        s["auditFolder"] = folder;
        if (keepMonths) s["auditKeep"] = *keepMonths;
        ASSERT_TRUE(Store::saveSettings(s));
    }

    // This is not the default folder, which lies under Documents, so tests that use it must call
    // useFolder first.
    std::string auditDir() const { return home + "/Audits"; }

    // Writes the bytes raw, with no checks on name or content. create_directories does nothing
    // when the folder already exists.
    void put(const std::string& name, const std::string& bytes) const {
        fs::create_directories(auditDir());
        std::ofstream(auditDir() + "/" + name, std::ios::binary) << bytes;
    }

    // For example, dayBefore(32) subtracts 768 hours from clock::now and formats only the date, so
    // the time of day never moves the result by more than the date itself.
    static std::string dayBefore(int days) {
        return text::formatDate(clock::now() - hours(24 * days), "yyyy-MM-dd");
    }

    // lstat reports a link's own mode rather than its target's. The 07777 mask drops the file-type
    // bits. EXPECT is used because ASSERT cannot appear in a function that returns a value; on
    // failure st stays zeroed, so the mode reads 0.
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    std::string home;
};

// The cases show the whole name must match "yyyy-MM-dd HH.mm label.ext": only lower-case txt or
// csv, a label of ASCII letters, digits or blanks, no slash, and nothing before or after it. A
// trailing newline or a leading character is enough to fail.
TEST(AuditPattern, MatchesOnlyOurNamesInFull) {
    struct Case {
        std::string name;
        bool matches;
    } cases[] = {
        {"2026-03-07 13.05 clean.txt", true},
        {"2026-03-07 13.05 Scheduled run 2.csv", true},
        {"2026-03-07 13.05  .txt", true}, // a label of blanks is still a label
        {"2026-03-07 13.05 .txt", false}, // no label at all
        {"2026-03-07 13.05 clean.txt\n", false},
        {"2026-03-07 13.05 clean.TXT", false},
        {"2026-03-07 13.05 clean.log", false},
        {"2026-03-07 13.05 clean", false},
        {"2026-03-07 13.05 a/b.txt", false},
        {"2026-03-07 13.05 caf\xC3\xA9.txt", false},
        {"2026-03-07 13.05 clean.txt.txt", false},
        {"2026-3-07 13.05 clean.txt", false},
        {"2026-03-07 13:05 clean.txt", false},
        {"2026-03-07T13.05 clean.txt", false},
        {"x2026-03-07 13.05 clean.txt", false},
        {"", false},
    };
    // Streaming the name labels any failing case.
    for (const auto& c : cases) EXPECT_EQ(Store::matchesAuditPattern(c.name), c.matches) << c.name;
}

// A tilde expands to the home folder, and doubled and trailing slashes are collapsed.
TEST_F(Audit, FolderDefaultsToDocumentsAndExpandsTilde) {
    EXPECT_EQ(Store::auditFolder(), home + "/Documents/Larkspin Audits");
    useFolder("~/Reports//2026/");
    EXPECT_EQ(Store::auditFolder(), home + "/Reports/2026");
}

// The link points at a real folder inside home, so only the link rule can refuse the two link
// cases.
TEST_F(Audit, FolderOutsideHomeInLibraryOrThroughLinkIsRefused) {
    fs::create_directories(home + "/elsewhere");
    fs::create_symlink(home + "/elsewhere", home + "/link");
    for (const std::string folder : {
             "~/Library/Audits",
             "~/library/Audits",   // the Library rule holds whatever the case
             "~/Library",
             "/tmp/audits",
             "~",                  // the home folder itself
             "~/",
             "~other/Audits",      // becomes a sibling of the home folder, not a place inside it
             "relative/Audits",
             "~/a/../../etc",
             "~/link/Audits",      // a link among the parents
             "~/link",             // the folder itself is a link
         }) {
        // Each refused folder must fail in all three calls: auditFolder gives nothing, writeAudit
        // writes nothing, and listAudits is empty.
        useFolder(folder);
        EXPECT_FALSE(Store::auditFolder()) << folder;
        EXPECT_FALSE(Store::writeAudit("clean", "report", false)) << folder;
        EXPECT_TRUE(Store::listAudits().empty()) << folder;
    }
    // Refusal happens before any folder is created: nothing appears through the link or under
    // Library.
    EXPECT_TRUE(fs::is_empty(home + "/elsewhere"));
    EXPECT_FALSE(fs::exists(home + "/Library/Audits"));
}

// The Linux profile is installed in place of the Mac one, followed by the same resets as SetUp.
TEST_F(Audit, TheProgramsOwnDataFolderIsRefusedOnLinuxToo) {
    platform::Platform p;
    p.places = platform::placesFor(platform::Profile::Linux, home);
    p.places.dataDir = home + "/.local/share/larkspin"; // whatever this machine's XDG_DATA_HOME says
    p.services.keychain = std::make_shared<platform::fake::FakeKeychain>();
    platform::install(p);
    Integrity::resetForTesting();
    Vault::resetForTesting();
    // Both the data folder and a folder inside it are refused.
    for (const std::string folder : {"~/.local/share/larkspin", "~/.local/share/larkspin/Audits"}) {
        useFolder(folder);
        EXPECT_FALSE(Store::auditFolder()) << folder;
        EXPECT_FALSE(Store::writeAudit("clean", "report", false)) << folder;
    }
    EXPECT_FALSE(fs::exists(home + "/.local/share/larkspin/Audits"));
    // A sibling under .local/share is accepted, so the refusal is tied to the data folder and not
    // to .local/share as a whole.
    useFolder("~/.local/share/Reports");
    EXPECT_EQ(Store::auditFolder(), home + "/.local/share/Reports");
}

TEST_F(Audit, WriteCreatesPrivateFolderAndFile) {
    // An absolute path inside home is accepted just as a tilde path is. Neither Audits nor deep
    // exists yet.
    useFolder(auditDir() + "/deep");
    auto path = Store::writeAudit("Clean", "line one\nline two\n", false);
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path).parent_path(), auditDir() + "/deep");
    EXPECT_TRUE(Store::matchesAuditPattern(fs::path(*path).filename().string()));
    EXPECT_EQ(modeOf(*path), 0600u);
    EXPECT_EQ(modeOf(auditDir() + "/deep"), 0700u);
    EXPECT_EQ(modeOf(auditDir()), 0700u); // intermediate folders are created private too
    // readAudit takes a bare file name and looks it up in the configured folder.
    EXPECT_EQ(Store::readAudit(fs::path(*path).filename().string()), "line one\nline two\n");
}

TEST_F(Audit, WriteLeavesAnExistingFolderPermissionsAlone) {
    fs::create_directories(auditDir());
    ::chmod(auditDir().c_str(), 0755);
    useFolder(auditDir());
    // The last argument true writes a csv (see SameMinuteAndLabelGetsACounter). A folder that
    // already exists is used as it stands.
    ASSERT_TRUE(Store::writeAudit("Clean", "x", true));
    EXPECT_EQ(modeOf(auditDir()), 0755u);
}

TEST_F(Audit, SameMinuteAndLabelGetsACounter) {
    // With the clock held still, the stamp taken here is the one every write below uses.
    clock::Manual frozen;
    useFolder(auditDir());
    std::string stamp = text::stampText(clock::now());
    auto first = Store::writeAudit("Clean", "first", false);
    auto second = Store::writeAudit("Clean", "second", false);
    auto third = Store::writeAudit("Clean", "third", false);
    auto csv = Store::writeAudit("Clean", "a,b", true);
    ASSERT_TRUE(first && second && third && csv);
    EXPECT_EQ(*first, auditDir() + "/" + stamp + " Clean.txt");
    // The counter starts at 2 and is counted per label and extension, and the earlier files are
    // not overwritten.
    EXPECT_EQ(*second, auditDir() + "/" + stamp + " Clean 2.txt");
    EXPECT_EQ(*third, auditDir() + "/" + stamp + " Clean 3.txt");
    EXPECT_EQ(*csv, auditDir() + "/" + stamp + " Clean.csv"); // another extension is another name
    EXPECT_EQ(Store::readAudit(stamp + " Clean.txt"), "first");
    EXPECT_EQ(Store::readAudit(stamp + " Clean 2.txt"), "second");
}

// Characters other than ASCII letters, digits and blanks are dropped before the cut to forty. For
// example, "Scan: junk/logs v2.1" loses the colon, slash and dot and becomes "Scan junklogs v21".
TEST_F(Audit, LabelKeepsLettersDigitsAndBlanksCutToForty) {
    clock::Manual frozen;
    useFolder(auditDir());
    std::string stamp = text::stampText(clock::now());
    struct Case {
        std::string kind;
        std::string label;
    } cases[] = {
        {"../../etc/pass.wd", "etcpasswd"},
        {"Scan: junk/logs v2.1", "Scan junklogs v21"},
        {"caf\xC3\xA9 report", "caf report"},
        {std::string(45, 'a'), std::string(40, 'a')},
    };
    for (const auto& c : cases) {
        auto path = Store::writeAudit(c.kind, "x", false);
        ASSERT_TRUE(path) << c.kind;
        EXPECT_EQ(*path, auditDir() + "/" + stamp + " " + c.label + ".txt") << c.kind;
    }
    // Dropping the slashes and dots keeps "../../etc" from reaching outside the folder.
    EXPECT_FALSE(fs::exists(home + "/etc"));
}

TEST_F(Audit, KindWithoutAnyLabelCharacterIsNotWritten) {
    // The name would fall outside the pattern: a file the program could never list, read or prune.
    useFolder(auditDir());
    EXPECT_FALSE(Store::writeAudit("./-_", "x", false));
    EXPECT_FALSE(Store::writeAudit("", "x", false));
    // The label check comes before the folder is created, so nothing at all is left on disk.
    EXPECT_FALSE(fs::exists(auditDir()));
}

// The limit is exclusive: 4,000,000 bytes is refused and 3,999,999 is written in full.
TEST_F(Audit, TextOfFourMillionBytesIsNotWritten) {
    useFolder(auditDir());
    EXPECT_FALSE(Store::writeAudit("Big", std::string(4'000'000, 'x'), false));
    auto path = Store::writeAudit("Big", std::string(3'999'999, 'x'), false);
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::file_size(*path), 3'999'999u);
}

TEST_F(Audit, WritePrunesByRetentionAndLeavesOtherNamesAlone) {
    // Retention is one month, so 32 days back is pruned and 29 days back is kept.
    useFolder(auditDir(), 1);
    const std::string old = dayBefore(32) + " 10.00 Clean.txt";
    const std::string recent = dayBefore(29) + " 10.00 Clean.txt";
    const std::string oldCsv = dayBefore(400) + " 23.59 Scan.csv";
    const std::string foreign = dayBefore(400) + " 10.00 Clean.log";
    const std::string badDate = "2020-02-30 10.00 Clean.txt";
    // Only writeAudit below triggers the pruning.
    for (const auto& name : {old, recent, oldCsv, foreign, badDate}) put(name, "x");
    ASSERT_TRUE(Store::writeAudit("Clean", "new", false));
    // Pruned audits go to the Trash, never deleted outright.
    EXPECT_FALSE(fs::exists(auditDir() + "/" + old));
    EXPECT_FALSE(fs::exists(auditDir() + "/" + oldCsv));
    EXPECT_TRUE(fs::exists(platform::places().trashDir + "/" + old));
    EXPECT_TRUE(fs::exists(platform::places().trashDir + "/" + oldCsv));
    EXPECT_TRUE(fs::exists(auditDir() + "/" + recent));
    // An old name with the wrong extension is left alone, because only names matching the pattern
    // are ever pruned.
    EXPECT_TRUE(fs::exists(auditDir() + "/" + foreign));
    // 2020-02-30 is not a real date, so this file is kept even though it is years old.
    EXPECT_TRUE(fs::exists(auditDir() + "/" + badDate));
}

TEST_F(Audit, DefaultRetentionIsTwelveMonths) {
    useFolder(auditDir());
    const std::string within = dayBefore(360) + " 10.00 Clean.txt";
    const std::string beyond = dayBefore(372) + " 10.00 Clean.txt";
    put(within, "x");
    put(beyond, "x");
    // pruneAudits can also be called directly with a folder path.
    Store::pruneAudits(auditDir());
    EXPECT_TRUE(fs::exists(auditDir() + "/" + within));
    EXPECT_FALSE(fs::exists(auditDir() + "/" + beyond));
}

TEST_F(Audit, ListIsNewestFirstAndOnlyOurNames) {
    useFolder(auditDir());
    // The names are put in out of order, and two of them do not match the pattern.
    for (const std::string name : {"2026-01-02 09.00 Clean.txt", "2026-03-01 08.00 Scan.csv", "2025-12-31 23.59 Clean.txt",
                                   "notes.txt", "2026-03-01 08.00 Scan.csv.bak"})
        put(name, "x");
    Json expected = Json::array();
    // The expected order is newest stamp first. Each entry is an object holding the bare name and
    // the full path.
    for (const std::string name : {"2026-03-01 08.00 Scan.csv", "2026-01-02 09.00 Clean.txt", "2025-12-31 23.59 Clean.txt"})
        expected.push_back(Json{{"name", name}, {"path", auditDir() + "/" + name}});
    EXPECT_EQ(Store::listAudits(), expected);
}

TEST_F(Audit, IsAuditFileAcceptsOnlyRegularFilesOfOurPattern) {
    useFolder(auditDir());
    const std::string file = "2026-01-02 09.00 Clean.txt";
    put(file, "x");
    put("outside.txt", "secret");
    // This link has a matching name and a readable target, so it tests the file-type rule alone.
    fs::create_symlink(auditDir() + "/outside.txt", auditDir() + "/2026-01-02 09.00 Link.txt");
    fs::create_directory(auditDir() + "/2026-01-02 09.00 Folder.txt");
    // On success the full path inside the configured folder is returned.
    EXPECT_EQ(Store::isAuditFile(file), auditDir() + "/" + file);
    EXPECT_FALSE(Store::isAuditFile("2026-01-02 09.00 Link.txt"));
    EXPECT_FALSE(Store::isAuditFile("2026-01-02 09.00 Folder.txt"));
    EXPECT_FALSE(Store::isAuditFile("2026-01-02 09.00 Missing.txt"));
    EXPECT_FALSE(Store::isAuditFile("outside.txt"));
    // A name with a path part does not match the pattern, so it cannot reach a file through "..".
    EXPECT_FALSE(Store::isAuditFile("../Audits/" + file));
}

TEST_F(Audit, ReadRefusesLinksPipesAndFoldersPromptly) {
    useFolder(auditDir());
    put("outside.txt", "secret");
    fs::create_symlink(auditDir() + "/outside.txt", auditDir() + "/2026-01-02 09.00 Link.txt");
    fs::create_directory(auditDir() + "/2026-01-02 09.00 Folder.txt");
    // A plain open of a named pipe for reading waits for a writer, so this test hangs if readAudit
    // opens the pipe before checking what it is.
    ASSERT_EQ(::mkfifo((auditDir() + "/2026-01-02 09.00 Pipe.txt").c_str(), 0600), 0);
    EXPECT_FALSE(Store::readAudit("2026-01-02 09.00 Link.txt"));
    EXPECT_FALSE(Store::readAudit("2026-01-02 09.00 Folder.txt"));
    EXPECT_FALSE(Store::readAudit("2026-01-02 09.00 Pipe.txt")); // returns at once: no writer is awaited
    EXPECT_FALSE(Store::readAudit("2026-01-02 09.00 Missing.txt"));
    EXPECT_FALSE(Store::readAudit("outside.txt"));
}

TEST_F(Audit, ReadRefusesAFileOwnedByAnotherUser) {
    // chown to another user needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    useFolder(auditDir());
    const std::string name = "2026-01-02 09.00 Clean.txt";
    put(name, "x");
    // 65534 is used only as a uid and gid that differ from the caller's.
    ASSERT_EQ(::chown((auditDir() + "/" + name).c_str(), 65534, 65534), 0);
    // A file with a valid name in the right folder is still refused once another user owns it.
    EXPECT_FALSE(Store::readAudit(name));
}

TEST_F(Audit, ReadKeepsTheFirst200000Bytes) {
    useFolder(auditDir());
    std::string big;
    // The text is about a million bytes of ASCII lines, so cutting at 200,000 bytes cannot split a
    // character.
    for (int i = 0; big.size() < 1'000'000; ++i) big += "line " + std::to_string(i) + "\n";
    put("2026-01-02 09.00 Big.txt", big);
    auto text = Store::readAudit("2026-01-02 09.00 Big.txt");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, big.substr(0, 200'000));
}

TEST_F(Audit, ReadDropsACharacterCutAtTheLimitAndRepairsBadBytes) {
    useFolder(auditDir());
    // "é" takes bytes 199,999 and 200,000: only its first byte is within the limit.
    put("2026-01-02 09.00 Cut.txt", std::string(199'999, 'a') + "\xC3\xA9" + "tail");
    auto cut = Store::readAudit("2026-01-02 09.00 Cut.txt");
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, std::string(199'999, 'a'));

    // Ending exactly on a whole character keeps it.
    put("2026-01-02 09.00 Whole.txt", std::string(199'998, 'a') + "\xC3\xA9" + "tail");
    EXPECT_EQ(Store::readAudit("2026-01-02 09.00 Whole.txt"), std::string(199'998, 'a') + "\xC3\xA9");

    // An invalid byte in the middle and an incomplete sequence at the very end are each replaced
    // with the same three bytes. Unlike the cut at the limit, the trailing byte here is replaced,
    // not dropped.
    put("2026-01-02 09.00 Bad.txt", "ok\xFFok\xC3");
    EXPECT_EQ(Store::readAudit("2026-01-02 09.00 Bad.txt"), "ok\xEF\xBF\xBDok\xEF\xBF\xBD");
}

// The file has a valid name and exists, but its folder is refused, so neither readAudit nor
// isAuditFile reaches it.
TEST_F(Audit, NothingIsReadFromARefusedFolder) {
    const std::string name = "2026-01-02 09.00 Clean.txt";
    fs::create_directories(home + "/Library/Audits");
    std::ofstream(home + "/Library/Audits/" + name) << "x";
    useFolder("~/Library/Audits");
    EXPECT_FALSE(Store::readAudit(name));
    EXPECT_FALSE(Store::isAuditFile(name));
}

} // namespace
