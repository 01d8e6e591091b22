// The uninstaller's finders: an app's leftovers in the Library folders, and the groups of
// files left by apps that are gone. Matching is by name only and conservative: a file is offered when its
// name ties it to this app's bundle identifier (or its exact name) and to no other installed app.
#include "scan/uninstall.hpp"

#include "store/registry.hpp"
#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/text.hpp"
#include "platform/mac_bundles.hpp"
#include "platform/services.hpp"
#include "scan/app_paths.hpp"
#include "scan/guard.hpp"
#include "scan/scanner_walk.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <plist/plist.h>
#include <set>
#include <sys/stat.h>

namespace larkspin::Uninstall {

namespace {

using namespace std::chrono_literals;

// Folded form of the program's own identifier; orphans adds it to the known set, so the program's
// own files are never offered as an orphan group.
constexpr std::string_view kOwnBundleId = "com.larkspin.app";

// Info.plist files and launch job property lists are a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxPlist = 4u << 20;

// stem tests these in this order, each at most once: "com.foo.app.lockfile.plist" loses ".plist"
// first, then ".lockfile", giving "com.foo.app". In the reverse order, ".lockfile" would be left
// on.
constexpr std::array<std::string_view, 6> kEndings = {".plist",    ".savedstate", ".binarycookies",
                                                      ".lockfile", ".sfl3",       ".sfl2"};

// A Library folder paired with the label shown for items found in it; placesFor turns each row
// into a Place.
struct Row {
    std::string_view folder;
    std::string_view label;
};

// Folders under the home Library searched for one app's leftovers. listing reads only a folder's
// own entries, so "Preferences/ByHost" needs a row of its own.
constexpr std::array<Row, 13> kUserPlaces = {{{"Application Support", "App data"},
                                              {"Caches", "Cache"},
                                              {"Preferences", "Settings"},
                                              {"Preferences/ByHost", "Settings"},
                                              {"Containers", "App data"},
                                              {"Group Containers", "Shared app data"},
                                              {"Saved Application State", "Window positions"},
                                              {"Logs", "Logs"},
                                              {"HTTPStorages", "Web data"},
                                              {"WebKit", "Web data"},
                                              {"Cookies", "Cookies"},
                                              {"Application Scripts", "Scripts"},
                                              {"LaunchAgents", "Background item"}}};

// Absolute folders shared by all users. placesFor adds them only for the Mac profile, and
// leftovers looks in them with admin set, so each item must pass Guard::adminMoveAllowed.
constexpr std::array<Row, 4> kSystemPlaces = {{{"/Library/LaunchAgents", "Background item, all users"},
                                               {"/Library/LaunchDaemons", "Background item, all users"},
                                               {"/Library/Caches", "Cache, all users"},
                                               {"/Library/Logs", "Logs, all users"}}};

// The subset of the user Library folders that the orphan finder lists; stems found in any of them
// are grouped together by their first three parts.
constexpr std::array<std::string_view, 8> kOrphanPlaces = {
    "Application Support",     "Caches",       "Preferences", "Containers",
    "Saved Application State", "HTTPStorages", "WebKit",      "Logs"};

// orphans skips a group whose summed Protect::size is below this, so a group of exactly 1,000,000
// bytes is kept.
constexpr std::int64_t kOrphanMinBytes = 1'000'000;          // a group must be more than 999,999 bytes
// 60 × 86,400 seconds; a group with any file modified at or after now minus this is skipped.
constexpr auto kOrphanAge = std::chrono::seconds(5'184'000); // 60 days
// At most this many candidates, largest first, get a metadata query. With the default 15-second
// limit that bounds the waiting at 900 seconds. Candidates refused by isQueryKey still use up a
// place.
constexpr std::size_t kOrphanChecks = 60;

// managedNote returns this for any com.adobe. identifier except the Creative Cloud app's own.
constexpr std::string_view kAdobeNote =
    "Adobe apps are installed and removed by the Creative Cloud app. Removing this one here leaves Adobe's "
    "shared files behind; Creative Cloud's own Uninstall removes all of it.";
// managedNote returns this for com.microsoft. identifiers that end in one of its listed app words,
// with or without ".mac".
constexpr std::string_view kMicrosoftNote =
    "Microsoft 365 apps share their licence, fonts and updater. "
    "Removing this one here leaves those shared files for the others.";

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isLower(char c) {
    return c >= 'a' && c <= 'z';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
// Only ASCII letters and digits pass; every byte of a multi-byte character fails, which keeps
// isBundleID to ASCII.
bool isLetterOrDigit(char c) {
    return isLower(c) || (c >= 'A' && c <= 'Z') || isDigit(c);
}

// The pieces between dots, empty ones included.
std::vector<std::string_view> pieces(std::string_view text) {
    // "a..b" gives "a", "", "b"; "" gives one empty piece; "a." ends with an empty piece.
    // isOrphanStem and isBundleID reject any empty piece, so leading, trailing or doubled dots
    // fail both.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// The first `count` non-empty pieces joined with ".".
std::string firstParts(std::string_view text, std::size_t count) {
    std::string out;
    std::size_t taken = 0;
    // Empty pieces are skipped without being counted: firstParts("com..foo.bar", 2) is "com.foo",
    // and a count of 0 gives "".
    for (auto piece : pieces(text)) {
        if (piece.empty())
            continue;
        if (taken == count)
            break;
        if (taken > 0)
            out += '.';
        out.append(piece);
        ++taken;
    }
    return out;
}

std::size_t nonEmptyParts(std::string_view text) {
    auto all = pieces(text);
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](auto p) { return !p.empty(); }));
}

std::size_t characters(std::string_view text) {
    // Counts Unicode scalars, so the length tests in match and claimed compare characters rather
    // than bytes; when scalarCount gives no value, the byte length is used.
    return text::scalarCount(text).value_or(text.size());
}

// "^[a-z]{2,8}\.[a-z0-9-]+(\.[a-z0-9_-]+)+$": the shape of a (folded) bundle identifier with a
// vendor-like first part, which is all the orphan finder considers.
bool isOrphanStem(std::string_view s) {
    // Fewer than three pieces fails: "com.foo" is not a stem, while "com.foo.bar" is.
    auto parts = pieces(s);
    if (parts.size() < 3)
        return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto part = parts[i];
        if (part.empty())
            return false;
        // The vendor piece must be two to eight lowercase letters, so "io" and "com" pass and "x"
        // fails.
        if (i == 0 && (part.size() < 2 || part.size() > 8))
            return false;
        for (char c : part) {
            // An underscore is allowed only from the third piece on, so "io.a_b.c" fails while
            // "io.ab.c_d" passes.
            bool ok = i == 0 ? isLower(c) : (isLower(c) || isDigit(c) || c == '-' || (i >= 2 && c == '_'));
            if (!ok)
                return false;
        }
    }
    return true;
}

// "^[a-z0-9._-]{5,155}$": what may go inside the quotes of a metadata query.
bool isQueryKey(std::string_view key) {
    // No quote, blank, backslash or uppercase letter passes, so the key cannot end the quoted
    // value in the query orphans builds. Keys made from orphan stems can fail only by being longer
    // than 155.
    if (key.size() < 5 || key.size() > 155)
        return false;
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return isLower(c) || isDigit(c) || c == '.' || c == '_' || c == '-'; });
}

std::string trimmed(std::string_view text) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    // Only ASCII blanks are trimmed; the result separates an empty query answer from one that
    // listed paths.
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::string parentOf(std::string_view path) {
    // "/Foo.app" gives "/", "Foo.app" gives "", and "/Applications/Foo/Foo.app" gives
    // "/Applications/Foo".
    auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos)
        return {};
    if (slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

// The app's name as the file manager shows it: its file name with every ".app" removed.
std::string displayName(std::string_view appPath) {
    // npos + 1 wraps to 0, so a path without a slash is taken whole. After each erase the search
    // restarts at the same place, so "A.app.app" becomes "A".
    std::string name(appPath.substr(appPath.find_last_of('/') + 1));
    for (auto at = name.find(".app"); at != std::string::npos; at = name.find(".app", at))
        name.erase(at, 4);
    return name;
}

// Every name in the folder but "." and "..", hidden ones included, sorted; empty when it cannot be
// listed. A link to a folder is followed, as listing a path does.
std::vector<std::string> listing(const std::string& folder) {
    std::vector<std::string> names;
    int fd = scanwalk::openFolder(folder, true);
    if (fd < 0)
        return names;
    scanwalk::DirStream dir(fd);
    scanwalk::DirStream::Entry entry;
    while (dir.next(entry))
        names.emplace_back(entry.name);
    // Sorting makes the order independent of the directory, which gives leftovers and orphans a
    // repeatable order within each folder.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- property lists ----

using PlistOwner = std::unique_ptr<void, void (*)(plist_t)>;

// The dictionary at the top of a property list file (XML or binary), read as the bundle reader reads
// Info.plist: a regular file, never through a link at the file itself, of bounded size.
std::optional<PlistOwner> readDictionary(const std::string& path) {
    // readSmallFile is given the 4,194,304-byte limit (4 << 20); no data, or empty data, yields
    // nothing.
    auto data = platform::mac_bundles::readSmallFile(path, kMaxPlist);
    if (!data || data->empty())
        return std::nullopt;
    const std::string& bytes = *data;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (!root)
        return std::nullopt;
    // The root is owned before the type test, so it is freed on the non-dictionary return as well.
    PlistOwner owner(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT)
        return std::nullopt;
    return owner;
}

std::optional<std::string> bundleIdOf(const std::string& appPath) {
    auto dict = readDictionary(appPath + "/Contents/Info.plist");
    if (!dict)
        return std::nullopt;
    // The identifier is returned as found. identity checks it with isBundleID, but installed does
    // not.
    return platform::mac_bundles::stringOf(plist_dict_get_item(dict->get(), "CFBundleIdentifier"));
}

// ---- replaceable parts ----

Locked<std::optional<Places>>& placesOverride() {
    static Locked<std::optional<Places>> p;
    return p;
}

Locked<Tools>& tools() {
    static Locked<Tools> t;
    return t;
}

Guard::RunResult query(const std::string& argument) {
    // Tools is copied out under the lock, so the lock is not held while mdfind runs for up to its
    // time limit, and a test can swap tools in the meantime.
    Tools t = tools().with([](const Tools& v) { return v; });
    return Guard::run(t.mdfind, {argument}, t.timeout);
}

} // namespace

// ---- places ----

Places placesFor(const platform::Places& places) {
    Places t;
    // The trailing slash lets each row's folder be appended directly: home "/Users/a" gives
    // "/Users/a/Library/Caches".
    std::string library = places.home + "/Library/";
    for (const auto& row : kUserPlaces)
        t.user.push_back({library + std::string(row.folder), std::string(row.label)});
    // A Linux system keeps nothing of an app in shared Library folders; its packages are the package
    // manager's to remove.
    if (places.profile == platform::Profile::Mac)
        for (const auto& row : kSystemPlaces)
            t.system.push_back({std::string(row.folder), std::string(row.label)});
    for (auto folder : kOrphanPlaces)
        t.orphanFolders.push_back(library + std::string(folder));
    return t;
}

Places currentPlaces() {
    // The override is copied under the lock; the fallback is built fresh on every call.
    auto chosen = placesOverride().with([](const std::optional<Places>& p) { return p; });
    return chosen ? *chosen : placesFor(platform::places());
}

void setPlacesForTesting(std::optional<Places> places) {
    placesOverride().with([&](std::optional<Places>& p) { p = std::move(places); });
}

void resetForTesting(Tools t) {
    tools().with([&](Tools& v) { v = std::move(t); });
}

// ---- helpers ----

std::string stem(std::string_view name) {
    std::string s = Guard::fold(name);
    for (auto ending : kEndings)
        if (endsWith(s, ending))
            s.erase(s.size() - ending.size());
    return s;
}

// "^[A-Za-z0-9-]+(\.[A-Za-z0-9_-]+)+$", at most 155 characters.
bool isBundleID(std::string_view text) {
    // The size is counted in bytes; 155 is also the upper bound in isQueryKey.
    if (text.empty() || text.size() > 155)
        return false;
    auto parts = pieces(text);
    // A single piece such as "foo" is refused; "foo.bar" passes.
    if (parts.size() < 2)
        return false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].empty())
            return false;
        // Letters of either case, digits and hyphens are allowed everywhere, underscores only
        // after the first piece: "foo_x.bar" fails and "foo.bar_x" passes.
        for (char c : parts[i])
            if (!isLetterOrDigit(c) && c != '-' && !(i > 0 && c == '_'))
                return false;
    }
    return true;
}

std::optional<std::string> match(std::string_view fileName, std::string_view bid, std::string_view appName) {
    // An ill-formed identifier matches nothing, not even by app name. claimed relies on this when
    // it passes another app's unchecked identifier.
    if (!isBundleID(bid))
        return std::nullopt;
    std::string s = stem(fileName);
    std::string b = Guard::fold(bid);
    if (s == b)
        return "exact";
    // With three or more pieces the identifier is specific enough to match inside longer names.
    // For "com.foo.editor", the stems "com.foo.editor.helper" (prefix), "group.com.foo.editor"
    // (suffix) and "x.com.foo.editor.cache" (inside) are all exact. A two-piece identifier matches
    // only when equal.
    if (nonEmptyParts(b) >= 3) {
        std::string dotted = "." + b;
        if (startsWith(s, b + ".") || endsWith(s, dotted) || s.find(dotted + ".") != std::string::npos)
            return "exact";
    }
    std::string n = Guard::fold(appName);
    // Folded names of one or two characters never match by name, and neither does the empty name
    // that claimed passes.
    if (characters(n) > 2 && s == n)
        return "name";
    return std::nullopt;
}

std::optional<Identity> identity(const std::string& appPath) {
    auto bid = bundleIdOf(appPath);
    // A missing or ill-formed identifier gives nothing, and leftovers then answers with the
    // can't-tell note.
    if (!bid || !isBundleID(*bid))
        return std::nullopt;
    // System apps are refused here, so leftovers never lists files for them.
    if (startsWith(Guard::fold(*bid), "com.apple."))
        return std::nullopt;
    return Identity{*bid, displayName(appPath)};
}

std::vector<Identity> installed() {
    std::vector<Identity> out;
    // Identifiers are kept without the isBundleID test; in claimed, an ill-formed one can still
    // take a file by plain equality with its stem.
    for (const auto& path : Protect::appPaths(std::nullopt))
        if (auto bid = bundleIdOf(path))
            out.push_back({*bid, displayName(path)});
    return out;
}

std::string program(const std::string& plistPath) {
    auto job = platform::mac_bundles::readLaunchJob(plistPath);
    // With no readable launch job the result is "", which never passes the prefix test on appPath
    // + "/" in leftovers.
    return job ? job->program : std::string();
}

std::optional<std::string> managedNote(const std::string& appPath, std::string_view bid) {
    std::string b = Guard::fold(bid);
    if (startsWith(b, "com.adobe.") && b != "com.adobe.acc.adobecreativecloud")
        return std::string(kAdobeNote);
    if (startsWith(b, "com.microsoft."))
        for (std::string_view word : {"word", "excel", "powerpoint", "outlook", "onenote"}) {
            std::string ending = "." + std::string(word);
            // "com.microsoft.word" and "com.microsoft.word.mac" both qualify;
            // "com.microsoft.wordhelper" does not.
            if (endsWith(b, ending) || endsWith(b, ending + ".mac"))
                return std::string(kMicrosoftNote);
        }
    // An app straight in an app folder shares it with every other app; only an app kept in a folder of
    // its own has an uninstaller beside it that is its own.
    std::string dir = parentOf(appPath);
    const auto& folders = platform::places().appFolders;
    if (std::find(folders.begin(), folders.end(), dir) != folders.end())
        return std::nullopt;
    // Any entry whose folded name contains "uninstall" counts, whether file or folder. isPlainText
    // with 100 limits the name that goes into the note.
    for (const auto& name : listing(dir))
        if (Guard::fold(name).find("uninstall") != std::string::npos && Guard::isPlainText(name, 100))
            return "This app comes with its own uninstaller (" + name +
                   ", in the same folder). Using that removes everything the app installed.";
    return std::nullopt;
}

bool spotlightWorks() {
    // Linux has no metadata index that answers bundle-identifier queries, and no mdfind is ever run.
    if (platform::places().profile != platform::Profile::Mac)
        return false;
    auto result = query("kMDItemCFBundleIdentifier ==[c] 'com.apple.finder'");
    // A tool that could not be started reports why in its output; only a run that ended well counts.
    return result.status == 0 && !trimmed(result.output).empty();
}

// ---- leftovers ----

Json leftovers(const std::string& appPath, Registry& registry) {
    // Every refusal returns this answer: no items, plus the note that only the app is removed.
    // Nothing is added to the registry in that case.
    Json cantTell = {{"items", Json::array()}, {"note", std::string(cantTellNote)}};
    auto cleaned = Guard::cleanPath(appPath);
    // The path must already be in the form cleanPath returns and must name a ".app" bundle; a path
    // cleanPath would change is refused rather than rewritten.
    if (!cleaned || *cleaned != appPath || !endsWith(appPath, ".app"))
        return cantTell;
    auto app = identity(appPath);
    if (!app)
        return cantTell;
    const std::string bid = Guard::fold(app->bid);

    struct Other {
        std::string bid; // as the app has it
        std::string foldedBid;
        std::string foldedName;
    };
    std::vector<Other> others;
    // Every other installed app is collected, skipping any with the same folded identifier, so a
    // second copy of this very app cannot claim its files.
    for (auto& other : installed()) {
        std::string folded = Guard::fold(other.bid);
        if (folded != bid)
            others.push_back({other.bid, std::move(folded), Guard::fold(other.name)});
    }
    // Another app claims a file when its identifier equals the stem, when its longer identifier
    // also matches exactly, or, for name matches only, when its name equals the stem. For
    // "com.foo.editor", the file "com.foo.editor.helper.plist" matches by prefix, but an installed
    // "com.foo.editor.helper" is longer and matches exactly, so the file is left out.
    auto claimed = [&](const std::string& name, const std::string& how) {
        std::string s = stem(name);
        return std::any_of(others.begin(), others.end(), [&](const Other& o) {
            return o.foldedBid == s ||
                   (characters(o.foldedBid) > characters(bid) && match(name, o.bid, "") == "exact") ||
                   (how == "name" && o.foldedName == s);
        });
    };

    const auto exclusions = Store::exclusions();
    const Places places = currentPlaces();
    std::set<std::string> seen;
    struct Found {
        std::string path;
        std::int64_t bytes = 0;
        std::string label;
        bool exact = false;
        bool admin = false;
    };
    std::vector<Found> found;

    auto look = [&](const Place& place, bool admin) {
        // Only launch job folders, user or system, get the extra test of what a job runs.
        bool jobs = endsWith(place.folder, "/LaunchAgents") || endsWith(place.folder, "/LaunchDaemons");
        for (const auto& name : listing(place.folder)) {
            std::string path = scanwalk::join(place.folder, name);
            auto how = match(name, app->bid, app->name);
            // A launch job may be named anything; what it runs says whose it is.
            if (!how && jobs && endsWith(name, ".plist") && startsWith(program(path), appPath + "/"))
                how = "exact";
            // A file that matches nothing, was already taken from an earlier place, or is claimed
            // by another app is skipped before any file system check.
            if (!how || seen.count(path) || claimed(name, *how))
                continue;
            // The item recorded, and later given to the registry, is the path checkRemovable
            // returns; seen keeps the listed path.
            auto removable = Guard::checkRemovable(path);
            if (!removable.path || Store::isExcluded(*removable.path, exclusions))
                continue;
            struct stat st {};
            // lstat drops an entry that vanished in the meantime, and it does not follow a link.
            if (::lstat(removable.path->c_str(), &st) != 0)
                continue;
            if (admin && !Guard::adminMoveAllowed(*removable.path))
                continue;
            seen.insert(path);
            found.push_back(
                {*removable.path, Protect::size(*removable.path), place.label, how == "exact", admin});
        }
    };
    for (const auto& place : places.user)
        look(place, false);
    for (const auto& place : places.system)
        look(place, true);

    // Sizes are compared as shown, to one decimal of a megabyte.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        // The sort is stable, so sizes that round to the same tenth of a megabyte keep listing
        // order: user places before system places, with names sorted within each folder.
        if (a.exact != b.exact)
            return a.exact;
        return text::decimalMB(a.bytes) > text::decimalMB(b.bytes);
    });

    Json items = Json::array();
    std::vector<std::string> paths;
    for (const auto& f : found) {
        paths.push_back(f.path);
        items.push_back({{"path", f.path},
                         {"mb", text::decimalMB(f.bytes)},
                         {"where", f.label},
                         {"exact", f.exact},
                         {"admin", f.admin}});
    }
    // Every listed path goes into the registry before the answer returns; with no items, an empty
    // list is passed.
    registry.addPaths(paths);
    Json out = {{"items", std::move(items)}};
    // The note is added even when no items were found, for example for an Adobe app.
    if (auto note = managedNote(appPath, app->bid))
        out["note"] = *note;
    return out;
}

// ---- orphans ----

std::vector<Json> orphans(const std::vector<std::string>& installedIds, const std::function<void()>& check,
                          Registry& registry) {
    // With no check function the scan cannot be cancelled. A throw from check leaves orphans at
    // once, and any paths already given to the registry stay there.
    auto checkpoint = [&] {
        if (check)
            check();
    };

    std::set<std::string> known;
    for (const auto& id : installedIds)
        known.insert(Guard::fold(id));
    // Running apps count as known, so an app running from outside the app list still protects its
    // files.
    if (const auto& workspace = platform::services().workspace)
        for (const auto& app : workspace->runningApps())
            if (!app.bundleId.empty())
                known.insert(Guard::fold(app.bundleId));
    known.insert(std::string(kOwnBundleId));

    std::set<std::string> vendors;
    // Each known identifier contributes its first two parts. Known "com.foo.editor" puts every
    // "com.foo." stem off limits, so nothing is offered from a vendor that still has a known app.
    for (const auto& k : known)
        vendors.insert(firstParts(k, 2));

    const auto now = clock::now();
    const auto cutoff = now - kOrphanAge;
    const auto exclusions = Store::exclusions();

    std::map<std::string, std::vector<std::string>> groups;
    std::map<std::string, text::TimePoint> latest;
    for (const auto& folder : currentPlaces().orphanFolders) {
        for (const auto& name : listing(folder)) {
            std::string s = stem(name);
            // Only identifier-shaped stems are considered, such as "com.foo.bar" from
            // "com.foo.bar.plist"; a name like "Foo" or "foo.bar" is ignored.
            if (!isOrphanStem(s))
                continue;
            if (startsWith(s, "com.apple.") || startsWith(s, "group.") || startsWith(s, "com.larkspin."))
                continue;
            if (vendors.count(firstParts(s, 2)))
                continue;
            // A stem equal to a known identifier, or related to one as a dotted prefix in either
            // direction, is skipped: known "com.foo.bar" covers "com.foo.bar.helper", and the
            // reverse holds too.
            if (std::any_of(known.begin(), known.end(), [&](const std::string& k) {
                    return k == s || startsWith(s, k + ".") || startsWith(k, s + ".");
                }))
                continue;
            std::string path = scanwalk::join(folder, name);
            auto removable = Guard::checkRemovable(path);
            if (!removable.path || Store::isExcluded(*removable.path, exclusions))
                continue;
            struct stat st {};
            // When the date cannot be read, now is used, which puts the whole group inside the age
            // window and so keeps it out.
            text::TimePoint date =
                ::lstat(removable.path->c_str(), &st) == 0 ? scanwalk::modificationTime(st) : now;
            // Stems "com.foo.bar.helper" and "com.foo.bar", from any of the folders, join the
            // single group "com.foo.bar".
            std::string key = firstParts(s, 3);
            groups[key].push_back(*removable.path);
            auto [at, fresh] = latest.try_emplace(key, date);
            if (!fresh)
                at->second = std::max(at->second, date);
        }
    }

    struct Candidate {
        std::string key;
        std::vector<std::string> paths;
        std::int64_t bytes = 0;
    };
    std::vector<Candidate> candidates;
    for (auto& [key, paths] : groups) {
        // The age test runs before sizing, so a recent group costs no Protect::size calls.
        if (latest.at(key) >= cutoff)
            continue;
        // Cancellation is checked once for each group that reaches sizing.
        checkpoint();
        std::int64_t bytes = 0;
        for (const auto& path : paths)
            bytes += Protect::size(path);
        if (bytes < kOrphanMinBytes)
            continue;
        std::sort(paths.begin(), paths.end());
        candidates.push_back({key, paths, bytes});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.bytes > b.bytes; });

    // Candidates are now largest first; equal sizes keep the map's key order.
    std::vector<Json> out;
    // Without a working index there is no telling whether the app lives on elsewhere.
    if (candidates.empty() || !spotlightWorks())
        return out;
    for (std::size_t i = 0; i < candidates.size() && i < kOrphanChecks; ++i) {
        checkpoint();
        const auto& c = candidates[i];
        // Only keys longer than 155 characters can fail here, since orphan stems use only allowed
        // characters.
        if (!isQueryKey(c.key))
            continue;
        auto result = query("kMDItemCFBundleIdentifier ==[c] '" + c.key + "'");
        // A failed run, or any output at all, means a bundle with this identifier may still exist,
        // so the group is left out.
        if (result.status != 0 || !trimmed(result.output).empty())
            continue;
        // Paths are registered only for groups that are actually offered.
        registry.addPaths(c.paths);
        std::size_t n = c.paths.size();
        // Three paths give "3 items · untouched since " followed by the month of the group's
        // newest modification.
        std::string meta = std::to_string(n) + (n == 1 ? " item" : " items") + " \u00b7 untouched since " +
                           text::monthText(latest.at(c.key));
        // Group keys come from a map, so each id is unique within the result.
        out.push_back({{"id", "orphan:" + c.key},
                       {"paths", c.paths},
                       {"cat", "orphan"},
                       {"name", c.key},
                       {"mb", text::decimalMB(c.bytes)},
                       {"meta", std::move(meta)},
                       {"tag", "App removed"}});
    }
    return out;
}

} // namespace larkspin::Uninstall
