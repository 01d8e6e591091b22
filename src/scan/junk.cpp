// The junk section: a fixed list of places where caches, logs, temporary files, build products, old
// device backups, the Trash and mail attachments pile up, measured in allocated bytes and reported as
// cleanable items. Every path an item names is recorded in the registry before the item is reported, so
// the clean command accepts nothing a scan did not find.
#include "scan/junk.hpp"

#include "platform/mac_bundles.hpp"

#include "store/registry.hpp"
#include "base/clock.hpp"
#include "base/locked.hpp"
#include "scan/drives.hpp"
#include "scan/guard.hpp"
#include "scan/scanner.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <plist/plist.h>
#include <set>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>

namespace larkspin {

namespace {

using namespace std::chrono_literals;

// Size thresholds below are in decimal megabytes, so 50 * kMB is 50,000,000 bytes.
constexpr std::int64_t kMB = 1'000'000;
// The program's own bundle identifier: its caches are never offered.
constexpr std::string_view kOwnBundleId = "com.larkspin.app";
// Compared with startsWith, so any name beginning with these characters, the bundle identifier
// itself included, is skipped in the temporary and per-user cache folders.
constexpr std::string_view kOwnPrefix = "com.larkspin";

// Returns what follows the last slash: "/a/b" gives "b", a path with no slash is returned whole,
// and a trailing slash gives an empty view.
std::string_view lastComponent(std::string_view path) {
    auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Only the bytes A to Z change, so UTF-8 sequences and other bytes pass through untouched.
std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Status without following a link at the end of the path.
std::optional<struct stat> linkStatus(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

// Uses lstat, so a link that points at a folder counts as not a directory and is never descended
// into or offered.
bool isRealDirectory(const std::string& path) {
    auto st = linkStatus(path);
    return st && S_ISDIR(st->st_mode);
}

// Adds the seconds and nanoseconds of a stat time and casts the sum to TimePoint's own resolution,
// which truncates any finer part.
text::TimePoint timeOf(const struct timespec& ts) {
    return text::TimePoint(std::chrono::duration_cast<text::TimePoint::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// True when the date is known and lies more than `days` days before now.
bool olderThan(const std::optional<text::TimePoint>& date, double days, text::TimePoint now) {
    if (!date)
        return false;
    auto limit =
        std::chrono::duration_cast<text::TimePoint::duration>(std::chrono::duration<double>(days * 86'400.0));
    // The comparison is strict, so an item exactly `days` old is kept. A missing date returns
    // false above, so items of unknown age are never offered as old.
    return now - *date > limit;
}

// Every name in the folder, hidden ones included, sorted and joined to the path.
std::vector<std::string> allChildren(const std::string& path) {
    // An unreadable or missing folder yields an empty list. Sorting keeps the order of reported
    // paths the same from one scan to the next.
    std::vector<std::string> out;
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return out;
    while (dirent* entry = ::readdir(dir)) { // NOLINT(concurrency-mt-unsafe): one stream per call
        std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        out.push_back(path + "/" + std::string(name));
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// What a device backup's Info.plist says about it.
struct BackupInfo {
    std::optional<std::string> deviceName;
    std::optional<text::TimePoint> lastBackup;
};

// Empty or unparsable data leaves both fields empty. The unique_ptr frees the parsed tree on every
// return path after it.
BackupInfo parseBackupInfo(std::string_view data) {
    BackupInfo info;
    if (data.empty())
        return info;
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
    if (!root)
        return info;
    std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT)
        return info;
    auto name = platform::mac_bundles::stringOf(plist_dict_get_item(root, "Device Name"));
    // Only a name that text::isPlainText accepts with 200 is kept; otherwise the note falls back
    // to the generic device wording.
    if (name && text::isPlainText(*name, 200))
        info.deviceName = std::move(*name);
    plist_t date = plist_dict_get_item(root, "Last Backup Date");
    if (date && plist_get_node_type(date) == PLIST_DATE) {
        std::int32_t sec = 0;
        std::int32_t usec = 0;
        plist_get_date_val(date, &sec, &usec);
        // Property-list dates count from 1 January 2001.
        constexpr std::int64_t kPlistEpoch = 978'307'200;
        // sec is an offset from the property-list epoch, so adding kPlistEpoch gives seconds since
        // the Unix epoch before usec is added.
        info.lastBackup = text::TimePoint(std::chrono::duration_cast<text::TimePoint::duration>(
            std::chrono::seconds(kPlistEpoch + sec) + std::chrono::microseconds(usec)));
    }
    return info;
}

BackupInfo readBackupInfo(const std::string& path) {
    // Backup Info.plist files carry the device's app list and can run to a few megabytes.
    auto data = platform::mac_bundles::readSmallFile(path, 32u << 20);
    return data ? parseBackupInfo(*data) : BackupInfo{};
}

// Bundle identifiers of the running apps; none when the platform has no workspace.
std::vector<std::string> runningBundleIds() {
    std::vector<std::string> ids;
    const auto& workspace = platform::services().workspace;
    if (!workspace)
        return ids;
    for (const auto& app : workspace->runningApps())
        ids.push_back(app.bundleId);
    return ids;
}

// A name that is a running app's identifier, or that identifier followed by "." and more.
bool belongsToRunningApp(std::string_view name, const std::vector<std::string>& running) {
    // Matching needs the dot, so a running "com.foo" claims "com.foo" and "com.foo.helper" but not
    // "com.foobar".
    for (const auto& id : running) {
        if (name == id)
            return true;
        if (name.size() > id.size() && startsWith(name, id) && name[id.size()] == '.')
            return true;
    }
    return false;
}

std::string itemCount(std::size_t n) {
    // 1 gives "1 item"; 0 and every other count take the plural.
    return std::to_string(n) + (n == 1 ? " item" : " items");
}

Json makeItem(const std::string& group, const std::string& id, const std::vector<std::string>& paths,
              std::int64_t bytes, const std::string& note, const std::string& risk, bool admin,
              bool permanent) {
    // Bytes are passed through text::decimalMB, so every item reports size in the same decimal
    // megabytes the thresholds use.
    return Json{{"group", group}, {"id", id},     {"paths", paths}, {"mb", text::decimalMB(bytes)},
                {"note", note},   {"risk", risk}, {"admin", admin}, {"permanent", permanent}};
}

// The list being built: each item's paths go to the registry first, and the paths already offered are
// remembered so that a folder is never offered twice.
class Items {
  public:
    explicit Items(Scanner& scanner) : scanner_(scanner) {}

    void add(const std::string& group, const std::string& id, const std::vector<std::string>& paths,
             std::int64_t bytes, const std::string& note, const std::string& risk, bool admin = false,
             bool permanent = false) {
        // Registry first, then the offered set, then the list. A path is never reported without
        // being recorded, and every path of an aggregate counts as offered, not just its id.
        scanner_.registry().addPaths(paths);
        offered_.insert(paths.begin(), paths.end());
        list_.push_back(makeItem(group, id, paths, bytes, note, risk, admin, permanent));
    }
    bool offered(const std::string& path) const { return offered_.count(path) > 0; }
    // Moves the built list out, so it is called once, after every section has run.
    Json take() { return std::move(list_); }

  private:
    Scanner& scanner_;
    std::set<std::string> offered_;
    Json list_ = Json::array();
};

// The display name of the app registered for a cache folder's name, as the note shows it.
std::string cacheNote(const std::string& bundleId) {
    std::string name;
    if (const auto& workspace = platform::services().workspace)
        if (auto found = workspace->appName(bundleId))
            name = *found;
    // A registered name "Safari.app" gives "Safari cache". No workspace, or no app for the
    // identifier, gives "Cache folder".
    if (endsWith(name, ".app"))
        name.resize(name.size() - 4);
    return name.empty() ? "Cache folder" : name + " cache";
}

class Catalogue {
  public:
    // Places and the current time are taken once, so every section measures age against the same
    // instant and the same place list.
    explicit Catalogue(Scanner& scanner)
        : s_(scanner), places_(junk::currentPlaces()), now_(clock::now()), items_(scanner) {}

    // Order matters: developerFolders asks Items::offered, so a folder such as Caches/CocoaPods
    // already offered by appCaches, alone or inside the small-cache aggregate, is not offered a
    // second time.
    Json run() {
        appCaches();
        sharedCaches();
        developerFolders();
        deviceBackups();
        trash();
        appLogs();
        systemLogs();
        mailDownloads();
        temporaryFiles();
        userCaches();
        sandboxCaches();
        return items_.take();
    }

  private:
    // A place this system has and the user did not exclude.
    bool usable(const std::string& folder) const { return !folder.empty() && !s_.excluded(folder); }

    void appCaches() {
        const std::string& folder = places_.appCaches;
        // The section progress values rise from 0.05 to 0.97 across the sections in run's order;
        // sandboxCaches reports none.
        s_.sectionProgress(0.05, folder);
        std::vector<std::string> small;
        std::int64_t smallBytes = 0;
        if (usable(folder)) {
            for (const auto& path : Scanner::children(folder)) {
                s_.checkCancelled();
                std::string name(lastComponent(path));
                const auto& skips = places_.appCacheSkips;
                if (std::find(skips.begin(), skips.end(), name) != skips.end() || s_.excluded(path))
                    continue;
                std::int64_t bytes = s_.sizeOf(path);
                // Three bands. Under 1 MB is ignored, 1 to 50 MB is pooled, and 50 MB or more is
                // its own item. For example, caches of 0.5, 3, 20 and 80 MB give one 80 MB item
                // and one "Small caches from 2 apps" item of 23 MB.
                if (bytes < kMB)
                    continue;
                if (bytes < 50 * kMB) {
                    small.push_back(path);
                    smallBytes += bytes;
                    continue;
                }
                // The folder's last component is passed to cacheNote as a bundle identifier.
                items_.add("caches", path, {path}, bytes, cacheNote(name), "safe");
            }
        }
        // Added after the loop, so the aggregate follows the large caches in the list.
        if (!small.empty())
            items_.add("caches", "agg:small-caches", small, smallBytes,
                       "Small caches from " + std::to_string(small.size()) + " apps", "safe");
    }

    void sharedCaches() {
        const std::string& folder = places_.sharedCaches;
        s_.sectionProgress(0.3, folder);
        if (!usable(folder))
            return;
        std::vector<std::string> members;
        std::int64_t total = 0;
        // Every non-excluded child counts, whatever its size. The item's id is the shared folder,
        // but its paths are the children, so the folder itself stays.
        for (const auto& path : Scanner::children(folder)) {
            s_.checkCancelled();
            if (s_.excluded(path))
                continue;
            members.push_back(path);
            total += s_.sizeOf(path);
        }
        // Flagged admin because this folder is shared by all accounts. Under 5 MB in total,
        // nothing is offered.
        if (total >= 5 * kMB)
            items_.add("caches", folder, members, total, "Shared caches used by all accounts", "safe", true);
    }

    void developerFolders() {
        s_.sectionProgress(0.45, places_.developer);
        for (const auto& row : places_.devFolders) {
            s_.checkCancelled();
            // linkStatus only tests that something exists at the path without following a final
            // link. A missing folder is skipped before it is measured.
            if (!linkStatus(row.path) || s_.excluded(row.path) || items_.offered(row.path))
                continue;
            std::int64_t bytes = s_.sizeOf(row.path);
            // Strictly greater than 4,999,999, so exactly 5,000,000 bytes qualifies.
            if (bytes > 4'999'999)
                items_.add("dev", row.path, {row.path}, bytes, row.note, row.risk);
        }
    }

    void deviceBackups() {
        const std::string& folder = places_.deviceBackups;
        s_.sectionProgress(0.6, folder);
        if (!usable(folder))
            return;
        for (const auto& path : Scanner::children(folder)) {
            s_.checkCancelled();
            // isRealDirectory skips stray files and links in the backup folder, so only real
            // backup folders are read and offered.
            if (s_.excluded(path) || !isRealDirectory(path))
                continue;
            BackupInfo info = readBackupInfo(path + "/Info.plist");
            // The date inside Info.plist wins. The folder's modification time is used only when
            // the file has none.
            std::optional<text::TimePoint> last = info.lastBackup ? info.lastBackup : Scanner::modified(path);
            std::string note = "Backup of " + info.deviceName.value_or("iPhone or iPad");
            if (last) {
                // A month here is 30.4 days.
                auto seconds = std::chrono::duration<double>(now_ - *last).count();
                // 2,626,560 seconds is 30.4 days. A backup 70 days old gives 6,048,000 / 2,626,560
                // = 2.30, floored to "2 months ago"; anything under one month reads "updated
                // recently".
                auto months = static_cast<long long>(std::floor(seconds / 2'626'560.0));
                if (months < 1)
                    note += ", updated recently";
                else
                    note += ", last updated " + std::to_string(months) +
                            (months == 1 ? " month" : " months") + " ago";
            }
            items_.add("backups", path, {path}, s_.sizeOf(path), note, "review");
        }
    }

    void trash() {
        const std::string& folder = places_.trash;
        s_.sectionProgress(0.7, folder);
        if (!usable(folder))
            return;
        // The count in the note uses the same entry list the sizes were summed from.
        auto entries = Scanner::children(folder);
        std::int64_t total = 0;
        for (const auto& path : entries)
            total += s_.sizeOf(path);
        // The whole Trash folder is the one path, and the item is marked permanent because
        // emptying it cannot be undone from the Trash.
        if (total >= kMB)
            items_.add("trash", folder, {folder}, total, itemCount(entries.size()) + " you already deleted",
                       "review", false, true);
    }

    void appLogs() {
        const std::string& folder = places_.appLogs;
        s_.sectionProgress(0.8, folder);
        if (!usable(folder))
            return;
        std::vector<std::string> kept;
        std::int64_t keptBytes = 0;
        for (const auto& path : Scanner::children(folder)) {
            s_.checkCancelled();
            if (s_.excluded(path))
                continue;
            std::int64_t bytes = s_.sizeOf(path);
            // Logs of 20 MB or more become their own item, named after the folder. Everything
            // smaller is pooled.
            if (bytes >= 20 * kMB) {
                items_.add("logs", path, {path}, bytes, std::string(lastComponent(path)) + " logs", "safe");
            } else {
                kept.push_back(path);
                keptBytes += bytes;
            }
        }
        // At least 1,000,000 bytes in the pooled logs, the same line as kMB, produces the
        // aggregate.
        if (keptBytes > 999'999)
            items_.add("logs", "agg:logs", kept, keptBytes, "Other app logs and crash reports", "safe");
    }

    void systemLogs() {
        const std::string& folder = places_.systemLogs;
        s_.sectionProgress(0.85, folder);
        if (!usable(folder))
            return;
        // Archives younger than a week are kept whatever the setting: they may still be read.
        double days = std::max(s_.olderThanDays, 7);
        std::vector<std::string> members;
        std::int64_t total = 0;
        for (const auto& path : Scanner::children(folder)) {
            s_.checkCancelled();
            // Only names isLogArchiveName accepts are considered, so the live logs being written
            // are left.
            if (s_.excluded(path) || !junk::isLogArchiveName(lastComponent(path)))
                continue;
            auto st = linkStatus(path);
            // lstat plus S_ISREG means only plain files qualify. Folders and links are skipped,
            // and the age comes from the file's own modification time.
            if (!st || !S_ISREG(st->st_mode) || !olderThan(timeOf(st->st_mtim), days, now_))
                continue;
            members.push_back(path);
            total += s_.sizeOf(path);
        }
        // Flagged admin because these files lie outside the user's home.
        if (total >= kMB)
            items_.add("logs", "agg:syslogs", members, total,
                       "Old macOS system log archives. macOS asks for your password to remove them", "review",
                       true);
    }

    void mailDownloads() {
        const std::string& folder = places_.mailDownloads;
        s_.sectionProgress(0.9, "Mail Downloads");
        if (!usable(folder))
            return;
        // The whole folder is one item measured in one pass; its contents are not listed.
        std::int64_t bytes = s_.sizeOf(folder);
        if (bytes >= kMB)
            items_.add("mail", folder, {folder}, bytes, "Attachments you opened in Mail", "safe");
    }

    void temporaryFiles() {
        const std::string& folder = places_.tempFiles;
        s_.sectionProgress(0.95, "Temporary files");
        if (!usable(folder))
            return;
        int days = s_.olderThanDays;
        std::vector<std::string> members;
        std::int64_t total = 0;
        // allChildren, not Scanner::children, so hidden names in the temporary folder are included
        // too.
        for (const auto& path : allChildren(folder)) {
            s_.checkCancelled();
            std::string_view name = lastComponent(path);
            // The system's own temporary items and ours stay, whatever their age.
            if (startsWith(name, kOwnPrefix) || name == "TemporaryItems" || s_.excluded(path))
                continue;
            // Scanner::modified's date is what must pass the age limit; an item with no date is
            // kept.
            if (!olderThan(Scanner::modified(path), days, now_))
                continue;
            std::int64_t bytes = s_.sizeOf(path);
            // Empty items are dropped so the aggregate lists only paths that free space.
            if (bytes < 1)
                continue;
            members.push_back(path);
            total += bytes;
        }
        if (total >= kMB)
            items_.add("temp", "agg:temp", members, total,
                       "Temporary files older than " + std::to_string(days) + " days", "safe");
    }

    void userCaches() {
        const std::string& folder = places_.userCache;
        s_.sectionProgress(0.97, folder);
        // A link in place of the cache folder is refused outright, not followed.
        if (!usable(folder) || !isRealDirectory(folder))
            return;
        int days = s_.olderThanDays;
        auto running = runningBundleIds();
        std::vector<std::string> apps, system;
        std::int64_t appBytes = 0, systemBytes = 0;
        for (const auto& path : Scanner::children(folder)) {
            s_.checkCancelled();
            std::string_view name = lastComponent(path);
            // Caches of running apps, and of their helpers named with a dot suffix, are skipped
            // whatever their age.
            if (s_.excluded(path) || startsWith(name, kOwnPrefix) || belongsToRunningApp(name, running))
                continue;
            // Age is judged by s_.newestChange, so one recently touched file inside keeps the
            // whole folder.
            if (!isRealDirectory(path) || !olderThan(s_.newestChange(path), days, now_))
                continue;
            std::int64_t bytes = s_.sizeOf(path);
            if (bytes < 1)
                continue;
            // System caches are split out with a higher threshold (5 MB against 1 MB) and a
            // "review" risk, while app caches are "safe".
            if (startsWith(name, "com.apple.")) {
                system.push_back(path);
                systemBytes += bytes;
            } else {
                apps.push_back(path);
                appBytes += bytes;
            }
        }
        std::string d = std::to_string(days);
        if (appBytes >= kMB)
            items_.add("caches", "agg:usercache", apps, appBytes,
                       "Hidden app caches in macOS's per-user cache folder, unused for " + d + "+ days",
                       "safe");
        if (systemBytes >= 5 * kMB)
            items_.add("caches", "agg:usercache-sys", system, systemBytes,
                       "Hidden macOS caches unused for " + d + "+ days. macOS rebuilds them when needed",
                       "review");
    }

    void sandboxCaches() {
        // Without Full Disk Access the sandboxes cannot be read reliably, so nothing is offered.
        const std::string& folder = places_.containers;
        if (!s_.fullDisk || folder.empty())
            return;
        auto running = runningBundleIds();
        std::vector<std::string> members;
        std::int64_t total = 0;
        for (const auto& box : Scanner::children(folder)) {
            s_.checkCancelled();
            std::string name(lastComponent(box));
            // Only an exact identifier match counts here, unlike belongsToRunningApp's prefix
            // rule.
            if (startsWith(name, "com.apple.") ||
                std::find(running.begin(), running.end(), name) != running.end())
                continue;
            std::string caches = box + "/Data/Library/Caches";
            // isRealDirectory uses lstat, so a Caches entry that is a link is skipped and never
            // measured.
            if (!isRealDirectory(caches) || s_.excluded(caches))
                continue;
            std::int64_t bytes = s_.sizeOf(caches);
            // Each sandbox's cache needs at least 1 MB to be listed, and the total needs 5 MB to
            // be offered.
            if (bytes < kMB)
                continue;
            members.push_back(caches);
            total += bytes;
        }
        if (total >= 5 * kMB)
            items_.add("temp", "agg:boxes", members, total,
                       "Caches inside " + std::to_string(members.size()) +
                           " sandboxed apps (apps that are open are skipped)",
                       "safe");
    }

    // Scanner supplies exclusion, sizing, cancellation, progress and the registry for every
    // section.
    Scanner& s_;
    junk::Places places_;
    text::TimePoint now_;
    Items items_;
};

// The connected drive a target names, when it is still connected.
std::optional<Drives::Drive> connectedDrive(const Drives::Target& target) {
    // Both the id and the mount path must match, so a different drive now mounted at the same
    // path, or the same drive mounted elsewhere, gives nothing.
    for (auto& drive : Drives::connected())
        if (drive.id == target.id && drive.path == target.path)
            return drive;
    return std::nullopt;
}

// The drive's file-system type name, lower-cased, as the volume list reports it.
std::string fileSystemType(const std::string& mountPoint) {
    // No volumes service, or no volume at that mount point, gives an empty type, which
    // scanJunkOnDrive treats as not formatted for Windows.
    const auto& volumes = platform::services().volumes;
    if (!volumes)
        return {};
    for (const auto& volume : volumes->mounted())
        if (volume.mountPoint == mountPoint)
            return asciiLower(volume.fsType);
    return {};
}

bool isInstallerName(std::string_view name) {
    // The extension is lower-cased first, so "Setup.DMG" matches. A name with no dot never does,
    // and ".pkg" matches with an empty base.
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos)
        return false;
    std::string ext = asciiLower(name.substr(dot + 1));
    return ext == "dmg" || ext == "pkg" || ext == "mpkg" || ext == "xip";
}

} // namespace

namespace junk {

namespace {

// A function-local static, so it is built on first use. Locked serializes reads and writes of the
// test override.
Locked<std::optional<Places>>& testPlaces() {
    static Locked<std::optional<Places>> places;
    return places;
}

} // namespace

// Fields not set for a profile stay empty. Catalogue::usable rejects an empty folder, so those
// sections offer nothing on that system.
Places placesFor(const platform::Places& p) {
    Places t;
    const std::string& home = p.home;
    if (p.profile == platform::Profile::Mac) {
        std::string lib = home + "/Library";
        t.appCaches = lib + "/Caches";
        // System services whose caches hold state they cannot rebuild on their own, and our own.
        t.appCacheSkips = {"CloudKit",
                           "com.apple.HomeKit",
                           "FamilyCircle",
                           "com.apple.homed",
                           "com.apple.containermanagerd",
                           "com.apple.ap.adprivacyd",
                           "com.apple.nsurlsessiond",
                           std::string(kOwnBundleId)};
        t.sharedCaches = "/Library/Caches";
        t.developer = lib + "/Developer";
        t.devFolders = {
            {lib + "/Developer/Xcode/DerivedData", "Xcode build products, rebuilt on next build", "safe"},
            {lib + "/Developer/CoreSimulator/Caches", "Simulator caches", "safe"},
            {lib + "/Developer/Xcode/iOS DeviceSupport", "Debug symbols for iPhones you have connected",
             "review"},
            {lib + "/Developer/Xcode/watchOS DeviceSupport",
             "Debug symbols for Apple Watches you have connected", "review"},
            {lib + "/Developer/Xcode/Archives", "Archived app builds you may need to resubmit", "review"},
            {home + "/.npm/_cacache", "npm package cache", "safe"},
            {home + "/.gradle/caches", "Gradle build cache", "safe"},
            {home + "/.cache", "Caches from command-line tools such as pip", "review"},
            {lib + "/Caches/CocoaPods", "CocoaPods cache", "safe"},
        };
        t.deviceBackups = lib + "/Application Support/MobileSync/Backup";
        t.trash = p.trashDir;
        t.appLogs = lib + "/Logs";
        t.systemLogs = "/private/var/log";
        t.mailDownloads = lib + "/Containers/com.apple.mail/Data/Library/Mail Downloads";
        t.tempFiles = p.tempDir;
        t.userCache = p.cacheDir;
        t.containers = lib + "/Containers";
        t.windowsFileSystems = {"exfat", "msdos", "ntfs", "fat32"};
        // driveSystemNames is compared against lower-cased names in DriveWalk::systemFolder, so
        // its entries match only when written in lower case.
        t.driveSystemNames.assign(driveSystemFolders.begin(), driveSystemFolders.end());
        return t;
    }

    // Linux: the freedesktop cache folder holds one folder per program, as a Mac's Library/Caches does.
    // It is used only when it lies inside the home folder, so a stray $XDG_CACHE_HOME can never turn
    // the home itself or a shared folder into a list of "caches".
    if (Guard::isInside(p.cacheDir, home) && p.cacheDir != home) {
        // The extra != test covers the case where the cache folder is the home itself, which may
        // count as inside it.
        t.appCaches = p.cacheDir;
        // Our own, and the desktop sessions some session managers save there.
        t.appCacheSkips = {"larkspin", std::string(kOwnBundleId), "sessions"};
    }
    t.developer = home;
    // ~/.cache itself is not offered whole: its folders are the per-app caches above.
    t.devFolders = {
        {home + "/.npm/_cacache", "npm package cache", "safe"},
        {home + "/.gradle/caches", "Gradle build cache", "safe"},
    };
    t.trash = p.trashDir;
    // The temporary folder is the session's runtime folder (live sockets) and /tmp is shared, so no
    // temporary files are offered; system logs, shared caches, mail, device backups, sandboxes and a
    // hidden per-user cache have no Linux counterpart that is ours to clean.
    t.windowsFileSystems = {"exfat", "vfat", "msdos", "ntfs", "ntfs3"};
    t.driveSystemNames.assign(driveSystemFolders.begin(), driveSystemFolders.end());
    // Linux drives also carry per-user trash folders and fsck's lost+found at the top level. They
    // are excluded from the drive walk along with the shared names.
    t.driveSystemNames.insert(t.driveSystemNames.end(), {".trash", "lost+found"});
    // Matched with startsWith on the lower-cased name, so ".Trash-1000" is skipped as well.
    t.driveSystemPrefixes = {".trash-"};
    return t;
}

Places currentPlaces() {
    // The optional is copied out under the lock, so callers never hold the lock while they use the
    // places.
    auto forced = testPlaces().with([](const std::optional<Places>& p) { return p; });
    if (forced)
        return *forced;
    // With no override set, the places are rebuilt from the platform on every call.
    return placesFor(platform::places());
}

void setPlacesForTesting(std::optional<Places> places) {
    testPlaces().with([&](std::optional<Places>& p) { p = std::move(places); });
}

bool isLogArchiveName(std::string_view name) {
    for (std::string_view ext : {".gz", ".bz2", ".xz", ".zip"})
        if (endsWith(name, ext))
            return true;
    // A dot followed by one or more digits at the end: "system.log.0", "wifi.log.12".
    std::size_t digits = 0;
    while (digits < name.size() && name[name.size() - 1 - digits] >= '0' &&
           name[name.size() - 1 - digits] <= '9')
        ++digits;
    // "wifi.log.12" has two trailing digits preceded by a dot, so it matches. "12345" is all
    // digits, so digits equals the size and it fails, and "system.log" has no digits. The
    // compressed extensions are checked case-sensitively.
    return digits > 0 && digits < name.size() && name[name.size() - 1 - digits] == '.';
}

namespace {

class DriveWalk {
  public:
    DriveWalk(Scanner& scanner, int maxDepth, const DriveVisitor& visitor, const Places& places,
              WalkProgress progress)
        : scanner_(scanner), maxDepth_(maxDepth), visitor_(visitor), places_(places), progress_(progress) {}

    std::int64_t run(const std::string& root) {
        // O_NOFOLLOW makes a root that is a link fail to open, and the walk then reports zero
        // entries.
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return 0;
        struct statvfs vfs {};
        if (::fstatvfs(fd, &vfs) == 0)
            expected_ = static_cast<double>(vfs.f_blocks - vfs.f_bfree) * static_cast<double>(vfs.f_frsize);
        folder(fd, root, 1);
        ::close(fd);
        // Returns the number of entries seen, not bytes. It stops counting at kMaxEntries.
        return entries_;
    }

  private:
    // Once this many entries have been seen, stopped_ ends every level of the walk.
    static constexpr std::int64_t kMaxEntries = 400'000;

    // Applied only to the root's own entries, so a folder with one of these names deeper down is
    // still walked.
    bool systemFolder(std::string_view name) const {
        std::string lower = asciiLower(name);
        for (const auto& n : places_.driveSystemNames)
            if (lower == n)
                return true;
        for (const auto& prefix : places_.driveSystemPrefixes)
            if (startsWith(lower, prefix))
                return true;
        return false;
    }

    // Lists the folder open at fd, whose entries are at `level` (the root's own entries are at 1).
    void folder(int fd, const std::string& path, int level) {
        std::vector<std::string> names;
        {
            // fdopendir takes over the descriptor it is given and closedir closes it. The dup
            // keeps fd open for the fstatat and openat calls below.
            int listFd = ::dup(fd);
            if (listFd < 0)
                return;
            DIR* dir = ::fdopendir(listFd);
            if (!dir) {
                ::close(listFd);
                return;
            }
            while (dirent* entry = ::readdir(dir)) { // NOLINT(concurrency-mt-unsafe): one stream per call
                std::string_view name = entry->d_name;
                if (name != "." && name != "..")
                    names.emplace_back(name);
            }
            ::closedir(dir);
        }
        // The stream is closed and the names sorted before anything is entered, so the visit order
        // is stable and only one directory stream is open at a time.
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            if (stopped_)
                return;
            if (entries_ >= kMaxEntries) {
                stopped_ = true;
                return;
            }
            // Counted before fstatat, so entries that vanish or cannot be read still count toward
            // the limit.
            ++entries_;
            std::string full = path;
            if (path != "/")
                full += '/';
            full += name;
            // Cancellation and progress are checked every 2048 entries, not per file, to keep the
            // walk cheap.
            if (entries_ % 2048 == 0) {
                scanner_.checkCancelled();
                double f = expected_ > 0 ? std::min(1.0, static_cast<double>(bytes_) / expected_) : 0.0;
                scanner_.sectionProgress(progress_.start + progress_.span * f, full);
            }
            struct stat st {};
            // AT_SYMLINK_NOFOLLOW means links are neither files nor folders here, so they are not
            // reported and not entered.
            if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISREG(st.st_mode)) {
                // Allocated size in 512-byte blocks, so a sparse file reports less than its
                // length.
                std::int64_t bytes = static_cast<std::int64_t>(st.st_blocks) * 512;
                bytes_ += bytes;
                visitor_(DriveFile{full, name, bytes, timeOf(st.st_mtim)});
            } else if (S_ISDIR(st.st_mode)) {
                // A folder at level L is entered only while L ≤ maxDepth. With 12, files are
                // reported down to level 13, but no folder at level 13 is entered.
                if (level > maxDepth_ || Scanner::isPackageName(name) || (level == 1 && systemFolder(name)))
                    continue;
                // Opened relative to the parent's descriptor with O_NOFOLLOW, so the child is the
                // entry just listed in that folder, and a link is never followed.
                int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0)
                    continue;
                folder(child, full, level + 1);
                ::close(child);
            }
        }
    }

    Scanner& scanner_;
    int maxDepth_;
    const DriveVisitor& visitor_;
    const Places& places_;
    WalkProgress progress_;
    double expected_ = 0;
    std::int64_t bytes_ = 0;
    std::int64_t entries_ = 0;
    bool stopped_ = false;
};

} // namespace

std::int64_t walkDrive(Scanner& scanner, const std::string& root, int maxDepth, const DriveVisitor& visitor,
                       WalkProgress progress) {
    // The places are held in a local because DriveWalk keeps only a reference, which must outlive
    // the walk.
    Places places = currentPlaces();
    return DriveWalk(scanner, maxDepth, visitor, places, progress).run(root);
}

} // namespace junk

Json scanJunk(Scanner& scanner) {
    // A scan with a target looks only at that drive; the home catalogue is not run.
    if (scanner.target)
        return scanJunkOnDrive(scanner, *scanner.target);
    return Catalogue(scanner).run();
}

Json scanJunkOnDrive(Scanner& scanner, const Drives::Target& target) {
    // Checked twice: once against the target as recorded, and again against the drive as now
    // connected, so a drive remounted read-only offers nothing.
    if (target.kind != "drive" || target.readOnly)
        return Json::array();
    auto drive = connectedDrive(target);
    if (!drive || drive->readOnly)
        return Json::array();
    Items items(scanner);
    const std::string& name = target.name;
    const std::string& mount = target.path;

    std::string trash = Drives::trashFolder(*drive);
    scanner.sectionProgress(0.05, trash);
    // Only a Trash that is what it says: this user's own folder, reached without a link.
    if (!scanner.excluded(trash) && Drives::isDriveTrash(trash)) {
        auto entries = Scanner::children(trash);
        std::int64_t total = 0;
        for (const auto& path : entries)
            total += scanner.sizeOf(path);
        // The threshold here is 100,000 bytes, lower than the 1 MB used for the home Trash.
        if (total >= 100'000)
            items.add("trash", trash, {trash}, total,
                      itemCount(entries.size()) + " you deleted from " + name +
                          ". Emptying it frees the space on " + name,
                      "review", false, true);
    }

    junk::Places places = junk::currentPlaces();
    std::string type = fileSystemType(mount);
    const auto& windows = places.windowsFileSystems;
    // An unknown file-system type counts as not Windows, so no leftover files are reported.
    bool forWindows = !type.empty() && std::find(windows.begin(), windows.end(), type) != windows.end();

    constexpr std::size_t kMaxLeftovers = 20'000;
    constexpr std::size_t kMaxInstallers = 200;
    std::vector<std::string> leftovers;
    std::int64_t leftoverBytes = 0;
    std::size_t leftoverCount = 0;
    struct Installer {
        std::string path;
        std::int64_t bytes;
    };
    std::vector<Installer> installers;
    auto now = clock::now();
    // installerDays is passed as a double to olderThan, so a fractional number of days works.
    double installerDays = scanner.installerDays;

    junk::walkDrive(scanner, mount, 12, [&](const junk::DriveFile& file) {
        // Leftovers and installers are exclusive, so "._Setup.dmg" on a Windows drive counts only
        // as a leftover.
        bool leftover = forWindows && (startsWith(file.name, "._") || file.name == ".DS_Store");
        bool installer =
            !leftover && isInstallerName(file.name) && olderThan(file.modified, installerDays, now);
        if (!leftover && !installer)
            return;
        // Exclusion is checked only after a file qualifies, so the check is not run for every file
        // on the drive.
        if (scanner.excluded(file.path))
            return;
        if (leftover) {
            // Every leftover is counted, but only the first 20,000 are listed and measured. On a
            // drive with 25,000, the note says 25,000 while paths and size cover 20,000.
            ++leftoverCount;
            if (leftovers.size() < kMaxLeftovers) {
                leftovers.push_back(file.path);
                leftoverBytes += file.bytes;
            }
        } else if (installers.size() < kMaxInstallers) {
            installers.push_back({file.path, file.bytes});
        }
    });

    if (leftoverCount > 0)
        items.add(
            "drive", "agg:appledouble:" + target.id, leftovers, leftoverBytes,
            std::to_string(leftoverCount) + " hidden \u201c._\u201d and .DS_Store files macOS left on " +
                name +
                ", which is formatted for Windows. \u201c._\u201d files can hold Finder tags and comments",
            "review");
    for (const auto& installer : installers) {
        // The installer's folder is relative to the mount. Mount "/Volumes/Stick" with name
        // "Stick" and file "/Volumes/Stick/Downloads/a.dmg" gives the note "Installer on Stick ·
        // Stick/Downloads"; a file at the top gives "Stick" alone after the dot.
        std::string folder = installer.path.substr(0, installer.path.find_last_of('/'));
        std::string note = "Installer on " + name;
        note += " \u00b7 ";
        note += name;
        note += folder.substr(mount.size());
        items.add("drive", installer.path, {installer.path}, installer.bytes, note, "review");
    }
    // Progress is closed with an empty label once the drive section is finished.
    scanner.sectionProgress(1.0, "");
    return items.take();
}

} // namespace larkspin
