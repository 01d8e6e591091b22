/*
 * Moves the files of a detected threat into a quarantine box folder with a note that records where
 * each file came from, and moves them back on restore. Threats that need no admin rights are
 * renamed into the user's quarantine folder, and their note is sealed through Integrity. Admin
 * threats are handled by one shell command run through Admin::onMain, which writes an unsealed
 * canonical note into the root-owned quarantine folder. manifest() finds a box by its name,
 * checking the root folder first (trusted by ownership) and then the user folder (trusted by the
 * seal). restore() and quarantineList() both build on manifest(). Tool paths and overrides live in
 * one lock-guarded shared value that tests replace.
 */
#include "protect/quarantine.hpp"

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/text.hpp"
#include "platform/mac_bundles.hpp"
#include "platform/moves.hpp"
#include "platform/services.hpp"
#include "platform/trash.hpp"
#include "protect/admin.hpp"
#include "protect/malware.hpp"
#include "scan/drives.hpp"
#include "scan/guard.hpp"
#include "store/integrity.hpp"
#include "store/registry.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspin::Protect {

namespace {

constexpr std::string_view kUnnamed = "Unnamed item";
constexpr std::string_view kRootRefused =
    "Refused for safety: a folder on the way can be changed by other programs";
constexpr std::string_view kNoteWrite = "Couldn't write the note";
constexpr std::string_view kMissing = "A quarantined file is missing";
constexpr std::string_view kTaken = "Something already exists at the original place";
// Used for admin quarantines; finish appends the comma-separated paths that were left in place.
constexpr std::string_view kLeftInPlace =
    "Stopped and quarantined. Its program file is in a folder other programs can change, so it was left in "
    "place: ";
constexpr std::string_view kOtherDisk =
    "It is on another disk than the quarantine folder, so Larkspin can't move it there. Nothing was changed.";
constexpr std::string_view kUnsealed =
    "Larkspin couldn't write a sealed quarantine note, so it put the files back where they were. Nothing was "
    "quarantined.";
// Cap on the size of a note read back from disk, 1 MiB.
constexpr std::size_t kMaxNote = 1 << 20;

bool isMac() {
    return platform::places().profile == platform::Profile::Mac;
}

// A function-local static, created on first use and shared by all callers. quarantineTools()
// returns a copy, so no lock is held while tools run.
Locked<QuarantineTools>& toolState() {
    static Locked<QuarantineTools> value;
    return value;
}
QuarantineTools quarantineTools() {
    return toolState().with([](const QuarantineTools& t) { return t; });
}

// Returns the text after the last slash: "/a/b/run.sh" gives "run.sh", and a path with no slash is
// returned whole.
std::string baseName(std::string_view path) {
    auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "/a/b" gives "/a", while "/a" and a path with no slash both give "/".
std::string parentOf(std::string_view path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos || slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

// Uses lstat, so a dangling symbolic link still counts as something being there.
bool lexists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string errorText(int error) {
    return std::strerror(error);
}

// The time now in ISO 8601 form, UTC.
std::string isoNow() {
    // Produces 20 characters, such as "YYYY-MM-DDTHH:MM:SSZ" filled in, which fit the 32-byte
    // buffer. If strftime ever failed, n would be 0 and the result empty.
    std::time_t t = std::chrono::system_clock::to_time_t(clock::now());
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char buffer[32];
    std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(buffer, n);
}

// A missing name, or one that Guard::isPlainText rejects at a limit of 200, is shown as kUnnamed.
std::string nameOf(const Json& threat) {
    std::string name = json::str(threat, "name");
    return Guard::isPlainText(name, 200) ? name : std::string(kUnnamed);
}

std::string chownCommand() {
    return isMac() ? "/usr/sbin/chown" : "/bin/chown";
}
std::string rootGroup() {
    return isMac() ? "root:wheel" : "root:root";
}

// Logs the quarantine in the activity log and says what the user should know.
Outcome finish(const std::string& name, const std::vector<std::string>& leftInPlace, std::string_view why) {
    std::string line = isoNow() + "\tquarantine\t" + name;
    std::string joined;
    for (const auto& p : leftInPlace)
        joined += (joined.empty() ? "" : ", ") + p;
    if (!leftInPlace.empty())
        line += "\tleft in place: " + joined;
    Store::appendLine("activity.log", line);
    if (leftInPlace.empty())
        return {true, ""};
    return {true, std::string(why) + joined};
}

// Moves each (from, to) in order, never replacing anything and following no link on either side (a
// folder swapped for a link after the checks is refused, not followed); on the first failure the files
// already moved go back where they were and the error is returned.
std::optional<int> moveAll(const std::vector<std::pair<std::string, std::string>>& moves) {
    // Errors while undoing are ignored. If the move at index 2 fails, index 1 and then index 0 are
    // moved back, and the error code from index 2 is returned.
    for (std::size_t i = 0; i < moves.size(); ++i) {
        int rc = platform::moveItem(moves[i].first, moves[i].second);
        if (rc == 0)
            continue;
        for (std::size_t j = i; j-- > 0;)
            platform::moveItem(moves[j].second, moves[j].first);
        return rc;
    }
    return std::nullopt;
}

// Every path must already be in its cleaned form, have no link among its parents, and lie inside
// the user restore roots. This is checked before anything is created, so restore() will later
// accept the same paths.
Outcome quarantineUser(const Json& threat, const std::string& id, long long when) {
    std::vector<std::string> files;
    for (const auto& f : threat["files"])
        files.push_back(f.get<std::string>());
    for (const auto& f : files) {
        auto clean = Guard::cleanPath(f);
        if (!clean || *clean != f || Guard::hasLinkInParents(f) || !restorable(f, false))
            return {false, std::string(refusedMessage)};
    }
    Store::ensure();
    Store::ensure(Store::quarantineDir());
    // The box is named "<seconds>-<id>"; only ids shaped like "m" plus 16 hex digits make a name
    // that isBoxName accepts for listing and restore.
    std::string boxName = std::to_string(when) + "-" + id;
    std::string box = Store::quarantineDir() + "/" + boxName;
    // Without -p, mkdir fails if the box already exists, so a repeated quarantine of the same id
    // in the same second does not share a folder.
    if (::mkdir(box.c_str(), 0700) != 0)
        return {false, errorText(errno)};

    // A program on another disk than the quarantine folder cannot be renamed into it; the item itself
    // still is, which is what keeps the program from starting.
    struct stat boxStat {};
    ::stat(box.c_str(), &boxStat);
    std::vector<std::pair<std::string, std::string>> moves;
    std::vector<std::string> leftInPlace;
    for (std::size_t i = 0; i < files.size(); ++i) {
        struct stat st {};
        // A file that lstat cannot read is still queued, and its failure then surfaces from
        // moveAll.
        if (::lstat(files[i].c_str(), &st) == 0 && st.st_dev != boxStat.st_dev) {
            // If the first file, which is the item itself, is on another disk, the whole
            // quarantine is abandoned. Later files on another disk are only left in place.
            if (i == 0) {
                ::rmdir(box.c_str());
                return {false, std::string(kOtherDisk)};
            }
            leftInPlace.push_back(files[i]);
            continue;
        }
        // Destination names carry their index among the moved files: the second moved file
        // "/d/run.sh" becomes "<box>/1-run.sh", the prefix that restore checks.
        moves.emplace_back(files[i], box + "/" + std::to_string(moves.size()) + "-" + baseName(files[i]));
    }

    std::string label = json::str(threat, "label");
    std::string stop = json::str(threat, "stop");
    auto t = quarantineTools();
    // Services are stopped before their files move, and only when the label passes isSafeLabel.
    // For launchd, files[0] is booted out of the current user's gui domain.
    if (Guard::isSafeLabel(label)) {
        if (stop == "launchd")
            Guard::run(t.launchctl, {"bootout", "gui/" + std::to_string(::getuid()), files[0]});
        else if (stop == "systemd-user")
            Guard::run(t.systemctl, {"--user", "stop", label}, std::chrono::seconds(30));
    }

    // moveAll has already put back any moved files, so the box is empty and rmdir can remove it.
    if (auto error = moveAll(moves)) {
        ::rmdir(box.c_str());
        return {false, errorText(*error)};
    }

    Json moved = Json::array();
    for (const auto& [from, to] : moves)
        moved.push_back({{"from", from}, {"to", to}});
    Json note = {{"id", id},     {"name", nameOf(threat)}, {"threat", json::str(threat, "threat")},
                 {"when", when}, {"admin", false},         {"moved", moved}};
    // The note must be sealed and written as a new file; a failed seal or a write that does not
    // report Written counts the same.
    auto sealed = Integrity::seal(note);
    bool written = sealed && Store::writeNewData(box + "/manifest.json", sealed->dump(2)) ==
                                 Store::WriteOutcome::Written;
    if (!written) {
        // Files without a usable note could never be restored by the program: they go back instead.
        std::vector<std::pair<std::string, std::string>> back;
        // Undone in reverse order, mirroring moveAll's own rollback.
        for (auto it = moves.rbegin(); it != moves.rend(); ++it)
            back.emplace_back(it->second, it->first);
        moveAll(back);
        ::unlink((box + "/manifest.json").c_str());
        ::rmdir(box.c_str());
        return {false, std::string(kUnsealed)};
    }
    return finish(
        nameOf(threat), leftInPlace,
        "Stopped and quarantined. Its program file is on another disk than the quarantine folder, so it "
        "was left in place: ");
}

// The item itself must pass rootSecure and the admin restore roots, or the whole operation is
// refused. Later files that fail these checks are left in place instead. Nothing is moved in this
// process; all moves happen inside the privileged command.
Outcome quarantineRoot(const Json& threat, const std::string& id, long long when) {
    std::vector<std::string> files;
    for (const auto& f : threat["files"])
        files.push_back(f.get<std::string>());
    if (!Guard::rootSecure(files[0]))
        return {false, std::string(kRootRefused)};
    if (!restorable(files[0], true))
        return {false, std::string(refusedMessage)};
    std::string boxName = std::to_string(when) + "-" + id;
    std::string box = rootQuarantine() + "/" + boxName;
    std::vector<std::pair<std::string, std::string>> moves;
    std::vector<std::string> leftInPlace;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (i > 0 && (!Guard::rootSecure(files[i]) || !restorable(files[i], true))) {
            leftInPlace.push_back(files[i]);
            continue;
        }
        moves.emplace_back(files[i], box + "/" + std::to_string(moves.size()) + "-" + baseName(files[i]));
    }
    Json moved = Json::array();
    for (const auto& [from, to] : moves)
        moved.push_back({{"from", from}, {"to", to}});
    Json note = {{"id", id},
                 {"name", nameOf(threat)},
                 {"threat", json::str(threat, "threat")},
                 {"when", when},
                 {"admin", true},
                 {"moved", moved},
                 {"leftInPlace", leftInPlace}};
    // The note is canonical text, not sealed; manifest() trusts it through root ownership instead.
    auto noteText = Integrity::canonical(note);
    if (!noteText)
        return {false, std::string(kNoteWrite)};
    std::string label = json::str(threat, "label");
    std::string command = rootQuarantineCommand(box, Guard::isSafeLabel(label) ? label : "",
                                                json::str(threat, "stop"), moves, *noteText);
    auto t = quarantineTools();
    // A user-level systemd service is stopped from this process before the prompt. System-level
    // stops happen inside the root command.
    if (Guard::isSafeLabel(label) && json::str(threat, "stop") == "systemd-user")
        Guard::run(t.systemctl, {"--user", "stop", label}, std::chrono::seconds(30));
    // A cancelled prompt and a failed command are reported differently; on failure the command's
    // output becomes the message.
    auto outcome = Admin::onMain(command, std::string(quarantinePrompt));
    if (outcome.cancelled)
        return {false, "Cancelled"};
    if (!outcome.ok)
        return {false, outcome.output};
    return finish(nameOf(threat), leftInPlace, kLeftInPlace);
}

// The folded path must continue past the root with a slash: for root "/tmp", "/tmp/a" is inside,
// while "/tmpx/a" and "/tmp" itself are not.
bool foldedInside(const std::string& folded, const std::string& root) {
    std::string r = Guard::fold(root);
    return folded.size() > r.size() && folded.compare(0, r.size(), r) == 0 && folded[r.size()] == '/';
}

} // namespace

// Digits, a dash, "m" and exactly 16 lowercase hex digits, such as "123-m0123456789abcdef". The
// name can never hold "/" or "..". The regex is compiled once.
bool isBoxName(std::string_view name) {
    static const std::regex pattern("^[0-9]+-m[0-9a-f]{16}$");
    return std::regex_match(name.begin(), name.end(), pattern);
}

// A configured override replaces the platform default.
std::string rootQuarantine() {
    if (auto r = quarantineTools().rootQuarantine)
        return *r;
    return isMac() ? "/Library/Application Support/Larkspin/Quarantine" : "/var/lib/larkspin/quarantine";
}

std::string rootParent() {
    return parentOf(rootQuarantine());
}

std::vector<std::string> userRestoreRoots() {
    const auto& p = platform::places();
    std::vector<std::string> roots;
    if (isMac()) {
        roots = {p.home + "/Library/LaunchAgents", p.home + "/Library/Application Support",
                 p.home + "/Downloads", p.home + "/Desktop", "/Users/Shared",
                 // Where the malware scan may find a user's program: directly in ~/Library and in the
                 // temporary folders (/tmp and /var/tmp on a Mac are links to them).
                 p.home + "/Library", "/private/tmp", "/private/var/tmp"};
    } else {
        // Assuming launchAgentsDir is "/home/u/.config/systemd/user", two parentOf steps give
        // "/home/u/.config", so the autostart root is "/home/u/.config/autostart".
        roots = {p.launchAgentsDir,
                 parentOf(parentOf(p.launchAgentsDir)) + "/autostart",
                 p.downloadsDir,
                 p.home + "/Desktop",
                 "/tmp",
                 "/var/tmp",
                 "/dev/shm"};
    }
    // Every connected drive that is not read-only is also a root, in both platform cases.
    for (const auto& drive : Drives::connected())
        if (!drive.readOnly)
            roots.push_back(drive.path);
    return roots;
}

std::vector<std::string> rootRestoreRoots() {
    std::vector<std::string> roots;
    if (isMac()) {
        roots = {"/Library/LaunchAgents", "/Library/LaunchDaemons", "/Library/Application Support"};
    } else {
        auto t = Protect::tools();
        for (const auto* list :
             {&t.systemUnitFolders, &t.systemUserUnitFolders, &t.systemAutostartFolders, &t.cronFolders})
            roots.insert(roots.end(), list->begin(), list->end());
    }
    auto extra = quarantineTools().extraRootRestoreRoots;
    roots.insert(roots.end(), extra.begin(), extra.end());
    return roots;
}

// A path equal to any root is refused at once, even if it also lies inside another root.
bool restorable(std::string_view path, bool admin) {
    std::string folded = Guard::fold(path);
    auto roots = admin ? rootRestoreRoots() : userRestoreRoots();
    bool inside = false;
    for (const auto& root : roots) {
        if (folded == Guard::fold(root))
            return false;
        if (foldedInside(folded, root))
            inside = true;
    }
    // On a Mac, or for admin paths, inside a root is the only way in. On Linux, user paths have
    // one more chance below.
    if (inside || admin || isMac())
        return inside;
    // linux: a hidden folder of the home folder (not the hidden folder itself).
    const std::string& home = platform::places().home;
    std::string_view p = path;
    // With home "/home/u", "/home/u/.cache/x" passes, while "/home/u/.cache" (no further slash)
    // and "/home/u/.cache/" (nothing after it) fail.
    if (p.size() <= home.size() + 2 || p.substr(0, home.size() + 2) != home + "/.")
        return false;
    auto slash = p.find('/', home.size() + 1);
    return slash != std::string_view::npos && slash + 1 < p.size();
}

// The path itself, not a link target, must be owned by uid 0 and not writable by group or others.
bool rootOwned(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && !(st.st_mode & (S_IWGRP | S_IWOTH)) &&
           !S_ISLNK(st.st_mode);
}

// Steps are joined with &&, so the first failing step stops everything after it. The quarantine
// folder and its parent are given root ownership and mode 755 on every run.
std::string rootQuarantineCommand(const std::string& box, const std::string& label, const std::string& stop,
                                  const std::vector<std::pair<std::string, std::string>>& moves,
                                  const std::string& noteText) {
    const std::string q = Guard::shQuote(rootQuarantine());
    const std::string parent = Guard::shQuote(rootParent());
    const std::string manifest = Guard::shQuote(box + "/manifest.json");
    std::vector<std::string> parts = {
        "/bin/mkdir -p " + q,
        chownCommand() + " " + rootGroup() + " " + parent + " " + q,
        "/bin/chmod 755 " + parent + " " + q,
        "/bin/mkdir -m 755 " + Guard::shQuote(box),
    };
    auto t = quarantineTools();
    if (!label.empty() && stop == "launchd")
        parts.push_back("{ " + t.launchctl + " bootout system/" + label + " 2>/dev/null; true; }");
    if (!label.empty() && stop == "systemd")
        parts.push_back("{ " + t.systemctl + " stop " + label + " 2>/dev/null; true; }");
    // mv -n never replaces an existing file at the destination.
    for (const auto& [from, to] : moves)
        parts.push_back("/bin/mv -n " + Guard::shQuote(from) + " " + Guard::shQuote(to));
    // The note is one shell word: its quotes, blanks and dollar signs reach printf untouched.
    parts.push_back("/usr/bin/printf '%s' " + Guard::shQuote(noteText) + " > " + manifest);
    parts.push_back("/bin/chmod 644 " + manifest);
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : " && ") + p;
    return out;
}

// Each entry is (original place, file in box) and is moved back from box to original place. The
// note and the box are removed only after every entry has succeeded.
std::string rootRestoreCommand(const std::string& boxDir,
                               const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<std::string> parts;
    for (const auto& [from, to] : entries) {
        // mv -n skips a name taken meanwhile without failing; the test after it stops the line there, so
        // nothing is handed to root's chown that is not ours and the note stays.
        parts.push_back("/bin/mv -n " + Guard::shQuote(to) + " " + Guard::shQuote(from) +
                        " && /bin/test ! -e " + Guard::shQuote(to) + " && " + chownCommand() + " -h " +
                        rootGroup() + " " + Guard::shQuote(from));
    }
    parts.push_back("/bin/rm -f " + Guard::shQuote(boxDir + "/manifest.json"));
    parts.push_back("/bin/rmdir " + Guard::shQuote(boxDir));
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : " && ") + p;
    return out;
}

// A threat that is no longer in the Registry, or whose "files" list is empty or holds a
// non-string, is reported as out of date. The "admin" flag, false when absent, picks the root or
// user path.
Outcome quarantine(const std::string& id) {
    auto threat = Registry::shared().threat(id);
    if (!threat || !threat->is_object())
        return {false, std::string(outOfDateMessage)};
    const Json& files = json::array(*threat, "files");
    if (files.empty() ||
        !std::all_of(files.begin(), files.end(), [](const Json& f) { return f.is_string(); }))
        return {false, std::string(outOfDateMessage)};
    // Whole seconds since the epoch; this number starts the box name and is stored as "when" in
    // the note.
    long long when =
        std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
    bool admin = json::boolean(*threat, "admin", false);
    return admin ? quarantineRoot(*threat, id, when) : quarantineUser(*threat, id, when);
}

// The name check runs before any path is built, so only a plain box name is joined under the
// quarantine folders.
std::optional<Manifest> manifest(const std::string& box) {
    if (!isBoxName(box))
        return std::nullopt;
    std::string rootDir = rootQuarantine() + "/" + box;
    std::string rootNote = rootDir + "/manifest.json";
    // A root box is used only if both the folder and the note are root-owned and not writable by
    // others. Otherwise the lookup falls through to the user folder.
    if (rootOwned(rootDir) && rootOwned(rootNote) && Guard::rootSecure(rootNote)) {
        auto text = platform::mac_bundles::readSmallFile(rootNote, kMaxNote);
        if (text) {
            auto parsed = json::parse(*text);
            if (parsed && parsed->is_object())
                return Manifest{*parsed, rootDir, true};
        }
    }
    std::string dir = Store::quarantineDir() + "/" + box;
    std::string note = dir + "/manifest.json";
    if (Guard::hasLinkInParents(note))
        return std::nullopt;
    auto text = platform::mac_bundles::readSmallFile(note, kMaxNote);
    if (!text)
        return std::nullopt;
    auto envelope = json::parse(*text);
    if (!envelope)
        return std::nullopt;
    // The user note must open under Integrity; an unsealed or altered note yields nothing.
    auto opened = Integrity::open(*envelope);
    if (!opened || !opened->is_object())
        return std::nullopt;
    auto claimed = opened->find("admin");
    // A user-folder note claiming "admin" true is rejected, so admin restores only come from
    // root-owned notes.
    if (claimed != opened->end() && claimed->is_boolean() && claimed->get<bool>())
        return std::nullopt;
    return Manifest{*opened, dir, false};
}

Outcome restore(const std::string& box) {
    auto found = manifest(box);
    if (!found)
        return {false, std::string(noteMessage)};
    // Entries stay in note order, and each index must match the "N-" prefix of its box file.
    const Json& moved = json::array(found->note, "moved");
    std::vector<std::pair<std::string, std::string>> entries; // (from, to)
    for (const auto& m : moved) {
        if (!m.is_object() || !m.contains("from") || !m.contains("to") || !m["from"].is_string() ||
            !m["to"].is_string())
            return {false, std::string(noteMessage)};
        entries.emplace_back(m["from"].get<std::string>(), m["to"].get<std::string>());
    }
    if (entries.empty())
        return {false, std::string(noteMessage)};

    // All entries are checked before anything moves, so one bad entry leaves everything as it was.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [from, to] = entries[i];
        auto cf = Guard::cleanPath(from), ct = Guard::cleanPath(to);
        if (!cf || *cf != from || !ct || *ct != to)
            return {false, std::string(refusedMessage)};
        // The box file must sit directly in this box and carry its index: entry 0 must be named
        // "<dir>/0-…".
        if (parentOf(to) != found->dir || baseName(to).rfind(std::to_string(i) + "-", 0) != 0)
            return {false, std::string(refusedMessage)};
        if (!restorable(from, found->admin))
            return {false, std::string(refusedMessage)};
        if (Guard::hasLinkInParents(from) || Guard::hasLinkInParents(to))
            return {false, std::string(refusedMessage)};
        if (!lexists(to))
            return {false, std::string(kMissing)};
        if (lexists(from))
            return {false, std::string(kTaken)};
        // For admin boxes, each file must itself be root-owned and rootSecure before root moves it
        // back.
        if (found->admin && (!Guard::rootSecure(to) || !rootOwned(to)))
            return {false, std::string(refusedMessage)};
    }

    if (found->admin) {
        auto outcome = Admin::onMain(rootRestoreCommand(found->dir, entries), std::string(restorePrompt));
        if (outcome.cancelled)
            return {false, "Cancelled"};
        if (!outcome.ok)
            return {false, outcome.output};
        return {true, ""};
    }

    std::vector<std::pair<std::string, std::string>> back;
    for (const auto& [from, to] : entries)
        back.emplace_back(to, from);
    if (auto error = moveAll(back))
        return {false, *error == EEXIST ? std::string(kTaken) : errorText(*error)};
    ::unlink((found->dir + "/manifest.json").c_str());
    ::rmdir(found->dir.c_str());
    return {true, ""};
}

// Box names from both folders are merged in a set, so a name present in both appears once, and
// manifest() prefers the root copy.
Json quarantineList() {
    std::set<std::string> names;
    for (const auto& folder : {Store::quarantineDir(), rootQuarantine()}) {
        // fdopendir takes over the descriptor, so closedir closes it. On failure it is closed by
        // hand.
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            continue;
        }
        while (auto* entry = ::readdir(dir))
            if (isBoxName(entry->d_name))
                names.insert(entry->d_name);
        ::closedir(dir);
    }
    Json rows = Json::array();
    // Reverse name order puts later seconds first, as long as the timestamps have the same number
    // of digits.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        auto found = manifest(*it);
        // Boxes whose note fails manifest() checks are silently left out.
        if (!found)
            continue;
        const Json& note = found->note;
        long long when = 0;
        // A missing or non-integer "when" becomes 0.
        if (auto w = note.find("when"); w != note.end() && w->is_number_integer())
            when = w->get<long long>();
        rows.push_back({{"box", *it},
                        {"name", json::str(note, "name")},
                        {"threat", json::str(note, "threat")},
                        {"when", text::dateText(clock::WallTime(std::chrono::seconds(when)))},
                        {"admin", found->admin}});
    }
    return rows;
}

// Replaces the whole shared tool state under its lock; later calls to quarantineTools() see the
// new copy.
void resetQuarantineForTesting(QuarantineTools tools) {
    toolState().with([&](QuarantineTools& t) { t = std::move(tools); });
}

} // namespace larkspin::Protect
