// Quarantine and restore of the user's own items: what the malware scan registered can be moved into a
// box with a sealed note and put back byte for byte; nothing else is ever moved, a changed or forged note
// is never used, and nothing at an original place is ever replaced.
#include "base/paths.hpp"
#include "protect_home.hpp"
#include "store/store.hpp"

#include <filesystem>

namespace larkspin {
namespace {

using fixtures::ProtectHome;
namespace fs = std::filesystem;

// Builds a launch agent property list that names `program` as its only argument and runs at load;
// the scan in SetUp reads it to find the agent and the loose program it names.
std::string plist(const std::string& label, const std::string& program) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
           "1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>Label</key>\n\t<string>" +
           label +
           "</string>\n"
           "\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" +
           program +
           "</string>\n\t</array>\n"
           "\t<key>RunAtLoad</key>\n\t<true/>\n</dict>\n</plist>\n";
}

// Each test starts from its own Mac-profile home holding one launch agent and the program it
// launches, already scanned, so the registry holds one threat whose files are the agent and then
// the program.
class Quarantine : public ProtectHome {
  protected:
    void SetUp() override {
        // install must come first: it sets `home` and the platform places that the paths below and
        // the scan depend on.
        install(platform::Profile::Mac);
        agent = home + "/Library/LaunchAgents/com.pcv.helper.plist";
        program = home + "/Library/pcvhelper";
        write(agent, plist("com.pcv.helper", program));
        // Bytes that a text-mode copy or a truncation would change.
        programBytes = std::string("#!/bin/sh\r\n\0\xff\xfe binary tail", 26);
        // ProtectHome::write opens the file in binary mode, and the 26-byte length keeps the
        // embedded NUL and the bytes after it, so the box copy can be compared byte for byte.
        write(program, programBytes);
        ::chmod(program.c_str(), 0751);
        // The scan both yields the rows checked in the first test and registers the threat;
        // quarantine of anything the registry does not hold answers "Out of date. Scan again."
        rows = Protect::malware({}, false, nullptr);
    }

    // The id the scan gives the agent's threat, built from the "m" prefix and the agent's path;
    // stranger ids below use the same form so that only the missing registration differs.
    std::string threatId() { return paths::id("m", agent); }

    // The box that quarantine made (the only one).
    std::string onlyBox() {
        // EXPECT rather than ASSERT, so the caller goes on; with no box it gets an empty name and
        // its own next steps fail.
        auto list = Protect::quarantineList();
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? std::string() : list[0]["box"].get<std::string>();
    }

    // Replaces a user box's note by a freshly sealed one (as only this program could write).
    void writeSealedNote(const std::string& box, const Json& note) {
        // Sealed with the same Integrity key quarantine uses, so the seal check passes and only
        // the checks on the note's contents can refuse it; an ASSERT here returns from this helper
        // only.
        auto sealed = Integrity::seal(note);
        ASSERT_TRUE(sealed);
        std::ofstream(Store::quarantineDir() + "/" + box + "/manifest.json", std::ios::trunc)
            << sealed->dump(2);
    }

    // agent and program are the registered threat's two files in that order, which fixes the box
    // file names 0-… and 1-…; programBytes is what restore must give back.
    std::string agent, program, programBytes;
    Json rows;
};

// The row shown to the page carries no file list, while the registry record keeps both files and
// lets the agent be revealed.
TEST_F(Quarantine, ScanRegistersTheAgentWithItsLooseProgram) {
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["family"], "Pirrit");
    EXPECT_EQ(rows[0]["sev"], "high");
    EXPECT_EQ(rows[0]["domain"], "gui");
    EXPECT_FALSE(rows[0].contains("files")); // the page never sees what would be moved
    auto record = Registry::shared().threat(threatId());
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["files"], Json::array({agent, program}));
    EXPECT_TRUE(Registry::shared().canReveal(agent));
}

TEST_F(Quarantine, QuarantineThenRestorePutsBackEveryByte) {
    // Mode and inode are taken before quarantine so the restored program can be compared with the
    // original file itself.
    struct stat before {};
    ASSERT_EQ(::lstat(program.c_str(), &before), 0);
    std::string agentBytes = read(agent);

    auto q = Protect::quarantine(threatId());
    ASSERT_TRUE(q.ok) << q.message;
    // A successful quarantine has an empty message.
    EXPECT_EQ(q.message, "");
    EXPECT_FALSE(exists(agent));
    EXPECT_FALSE(exists(program));
    // The item was stopped in the user's own domain before its files moved.
    EXPECT_EQ(toolLog("launchctl"), "bootout gui/" + std::to_string(::getuid()) + " " + agent + "\n");

    std::string box = onlyBox();
    ASSERT_TRUE(Protect::isBoxName(box));
    std::string dir = Store::quarantineDir() + "/" + box;
    // Each moved file is stored in the box under its position in the threat's file list and its
    // original name.
    EXPECT_EQ(read(dir + "/0-com.pcv.helper.plist"), agentBytes);
    EXPECT_EQ(read(dir + "/1-pcvhelper"), programBytes);
    auto list = Protect::quarantineList();
    EXPECT_EQ(list[0]["name"], "com.pcv.helper");
    EXPECT_EQ(list[0]["threat"], "Adware: injects ads into web pages");
    // The activity log has the quarantine.
    EXPECT_NE(read(Store::path("activity.log")).find("\tquarantine\tcom.pcv.helper"), std::string::npos);

    auto r = Protect::restore(box);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(read(agent), agentBytes);
    EXPECT_EQ(read(program), programBytes);
    struct stat after {};
    ASSERT_EQ(::lstat(program.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino); // the same file, renamed back, not a copy
    // Restore removes the emptied box, so the list is empty again.
    EXPECT_FALSE(exists(dir));
    EXPECT_TRUE(Protect::quarantineList().empty());
}

TEST_F(Quarantine, AnUnregisteredPathIsNeverQuarantined) {
    // A file no scan reported, named by the id it would have had.
    std::string stranger = home + "/Library/LaunchAgents/com.example.sync.plist";
    write(stranger, plist("com.example.sync", "/Applications/Sync.app/Contents/MacOS/Sync"));
    // Registered ids only: even a well-formed id for an existing launch agent is refused, and the
    // file stays.
    auto q = Protect::quarantine(paths::id("m", stranger));
    EXPECT_FALSE(q.ok);
    EXPECT_EQ(q.message, "Out of date. Scan again.");
    EXPECT_TRUE(exists(stranger));
    // Not even a path itself, nor an empty id.
    EXPECT_EQ(Protect::quarantine(stranger).message, "Out of date. Scan again.");
    EXPECT_EQ(Protect::quarantine("").message, "Out of date. Scan again.");
    // Passes when the quarantine folder either was never made or holds nothing.
    EXPECT_FALSE(exists(Store::quarantineDir()) && !fs::is_empty(Store::quarantineDir()));
}

TEST_F(Quarantine, AnEditedNoteDisappearsAndIsNeverUsed) {
    ASSERT_TRUE(Protect::quarantine(threatId()).ok);
    std::string box = onlyBox();
    std::string note = Store::quarantineDir() + "/" + box + "/manifest.json";
    // Another program points the first file's way back somewhere else.
    std::string text = read(note);
    // "LaunchAgents" is 12 characters, so the replacement keeps the note's length and changes only
    // its content, which is enough to break the seal.
    auto at = text.find("LaunchAgents/com.pcv.helper.plist");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 12, "LaunchAgentz");
    write(note, text);

    // A box whose note fails its seal is left out of the list.
    EXPECT_TRUE(Protect::quarantineList().empty());
    auto r = Protect::restore(box);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, Protect::noteMessage);
    EXPECT_FALSE(exists(agent));
    // A refused restore leaves the quarantined file where it is.
    EXPECT_TRUE(exists(Store::quarantineDir() + "/" + box + "/0-com.pcv.helper.plist"));
}

TEST_F(Quarantine, AUserBoxClaimingAdminIsRefusedEvenWithAValidSeal) {
    ASSERT_TRUE(Protect::quarantine(threatId()).ok);
    std::string box = onlyBox();
    std::string dir = Store::quarantineDir() + "/" + box;
    // A note sealed like a genuine one but claiming admin; a box in the user's quarantine folder
    // with that claim is rejected by quarantineList, manifest and restore alike.
    Json note = {{"id", threatId()}, {"name", "com.pcv.helper"},
                 {"threat", "x"},    {"when", 1},
                 {"admin", true},    {"moved", {{{"from", agent}, {"to", dir + "/0-com.pcv.helper.plist"}}}}};
    writeSealedNote(box, note);
    EXPECT_TRUE(Protect::quarantineList().empty());
    EXPECT_FALSE(Protect::manifest(box));
    EXPECT_EQ(Protect::restore(box).message, Protect::noteMessage);
    EXPECT_FALSE(exists(agent));
}

TEST_F(Quarantine, SealedNotesThatPointOutsideTheirBoxOrRootsAreRefused) {
    ASSERT_TRUE(Protect::quarantine(threatId()).ok);
    std::string box = onlyBox();
    std::string dir = Store::quarantineDir() + "/" + box;
    std::string to0 = dir + "/0-com.pcv.helper.plist";
    struct Case {
        const char* what;
        Json moved;
        std::string message;
    };
    // Each case is a note with a valid seal, so only the checks on its pairs refuse it: a "to"
    // named with the wrong position, a "from" that is a folder, lies outside the launch roots or
    // climbs with "..", a "to" outside the box, a malformed or empty list, and a missing box file.
    std::vector<Case> cases = {
        {"index 1 at position 0",
         {{{"from", agent}, {"to", dir + "/1-com.pcv.helper.plist"}}},
         "Refused for safety"},
        {"from is the launch folder itself",
         {{{"from", home + "/Library/LaunchAgents"}, {"to", to0}}},
         "Refused for safety"},
        {"from outside every root",
         {{{"from", home + "/.ssh/authorized_keys"}, {"to", to0}}},
         "Refused for safety"},
        {"from with a dot-dot piece",
         {{{"from", home + "/Library/LaunchAgents/../../.zshrc"}, {"to", to0}}},
         "Refused for safety"},
        {"to in another folder", {{{"from", agent}, {"to", home + "/Library/0-x"}}}, "Refused for safety"},
        {"not a list of pairs", Json::array({"x"}), std::string(Protect::noteMessage)},
        {"empty", Json::array(), std::string(Protect::noteMessage)},
        {"to missing", {{{"from", agent}, {"to", dir + "/0-gone"}}}, "A quarantined file is missing"},
    };
    // The same box is reused for every case; each note fully replaces the one before.
    for (const auto& c : cases) {
        writeSealedNote(box, {{"id", threatId()},
                              {"name", "n"},
                              {"threat", ""},
                              {"when", 1},
                              {"admin", false},
                              {"moved", c.moved}});
        auto r = Protect::restore(box);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.message, c.message) << c.what;
        // The first box file still being there shows no case moved anything.
        EXPECT_TRUE(exists(to0)) << c.what;
    }
    // Restoring never created a file at a "from" that lies outside the roots.
    EXPECT_FALSE(exists(home + "/.ssh/authorized_keys"));
}

// Restore checks every original place before moving anything: with the program's place taken, the
// agent is not put back either.
TEST_F(Quarantine, ATakenNameIsNeverReplaced) {
    ASSERT_TRUE(Protect::quarantine(threatId()).ok);
    std::string box = onlyBox();
    // Something new took the program's old name meanwhile.
    write(program, "the user's new file");
    auto r = Protect::restore(box);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Something already exists at the original place");
    EXPECT_EQ(read(program), "the user's new file");
    // Nothing was put back half-way: the box and its note are whole and still listed.
    EXPECT_FALSE(exists(agent));
    EXPECT_EQ(Protect::quarantineList().size(), 1u);
    // Once the place is free again, the same box restores fully.
    fs::remove(program);
    EXPECT_TRUE(Protect::restore(box).ok);
    EXPECT_EQ(read(program), programBytes);
}

TEST_F(Quarantine, BoxNamesOutsideThePatternAreIgnored) {
    ASSERT_TRUE(Protect::quarantine(threatId()).ok);
    std::string box = onlyBox();
    // Near misses of a real box name: the last character made an uppercase "A", the part before
    // the dash replaced by "12" with the character after the dash dropped, a bare word, and a path
    // that climbs out.
    std::vector<std::string> bad = {box.substr(0, box.size() - 1) + "A",
                                    "12-" + box.substr(box.find('-') + 2), "x", "../" + box};
    for (const auto& name : bad) {
        EXPECT_FALSE(Protect::isBoxName(name)) << name;
        EXPECT_EQ(Protect::restore(name).message, Protect::noteMessage) << name;
    }
    // A folder named like a box but holding no note is not listed; only the real box is.
    fs::create_directories(Store::quarantineDir() + "/1-M0123456789ABCDEF");
    EXPECT_EQ(Protect::quarantineList().size(), 1u);
}

// The agent moves first and the program then fails, so the moved agent must be put back and the
// half-made box removed.
TEST_F(Quarantine, AFailedMoveTakesBackWhatMovedAndLeavesNoBox) {
    // The program went away after the scan: the agent moves, the program cannot.
    fs::remove(program);
    auto q = Protect::quarantine(threatId());
    EXPECT_FALSE(q.ok);
    // The failure's message is the system error text of the failed move.
    EXPECT_EQ(q.message, "No such file or directory");
    EXPECT_TRUE(exists(agent));
    EXPECT_TRUE(Protect::quarantineList().empty());
    // The quarantine folder remains but holds no box.
    EXPECT_TRUE(fs::is_empty(Store::quarantineDir()));
}

TEST_F(Quarantine, WithoutASealingKeyNothingStaysInABoxNobodyCouldRestore) {
    // The resets come after the keychain starts refusing, so the Integrity and Vault state they
    // rebuild meets the refusing keychain on the next seal.
    keychain->setRefusing(true);
    Integrity::resetForTesting();
    Vault::resetForTesting();
    auto q = Protect::quarantine(threatId());
    EXPECT_FALSE(q.ok);
    // Without a seal the moved files are put back and the message says so.
    EXPECT_NE(q.message.find("put the files back"), std::string::npos);
    EXPECT_EQ(read(program), programBytes);
    EXPECT_TRUE(exists(agent));
    EXPECT_TRUE(!exists(Store::quarantineDir()) || fs::is_empty(Store::quarantineDir()));
}

} // namespace
} // namespace larkspin
