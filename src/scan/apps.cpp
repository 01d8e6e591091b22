// The "apps" section. Every path an item names is recorded in the registry before the section returns,
// so the clean command and the uninstaller accept exactly what this scan showed.
#include "scan/apps.hpp"

#include "store/registry.hpp"
#include "base/clock.hpp"
#include "platform/mac_bundles.hpp"
#include "platform/services.hpp"
#include "scan/app_paths.hpp"
#include "scan/junk.hpp"
#include "scan/scanner.hpp"
#include "scan/uninstall.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <sys/stat.h>
#include <utf8proc.h>
#include <utility>

namespace larkspin {

namespace {

using Usage = platform::MetadataIndex::Usage;

// Never listed: the browser that comes with the system and cannot be removed, and this program.
constexpr std::string_view kSafariId = "com.apple.safari";
constexpr std::string_view kOwnBundleId = "com.larkspin.app";

// An app's caches are offered on their own from this many allocated bytes.
constexpr std::int64_t kCacheItemBytes = 300'000'000;
// More than this share of the listed apps must carry a last-used date before usage is trusted at all:
// an index that records use for hardly any app is evidently not recording it.
constexpr double kReliableShare = 0.3;
// An app never opened is flagged only once it has been installed for longer than this.
constexpr double kNewInstallSeconds = 1'209'600; // 14 days
// One month of 30.4 days.
constexpr double kMonthSeconds = 2'626'560;

constexpr std::string_view kInstallerPrefix = "Install macOS";

struct KnownCache {
    std::string_view bid;
    std::array<std::string_view, 2> folders; // under the home folder; an empty entry is no folder
};

// Well-known apps whose caches grow large and are safe to remove while the app stays.
constexpr std::array<KnownCache, 5> kKnownCaches = {{
    {"com.google.Chrome", {"/Library/Caches/Google/Chrome", ""}},
    {"com.tinyspeck.slackmacgap",
     {"/Library/Application Support/Slack/Cache",
      "/Library/Application Support/Slack/Service Worker/CacheStorage"}},
    {"com.hnc.Discord", {"/Library/Application Support/discord/Cache", ""}},
    {"com.microsoft.VSCode",
     {"/Library/Application Support/Code/Cache", "/Library/Application Support/Code/CachedData"}},
    {"com.microsoft.teams2", {"/Library/Containers/com.microsoft.teams2/Data/Library/Caches", ""}},
}};

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view lastComponent(std::string_view path) {
    auto slash = path.find_last_of('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string parentOf(std::string_view path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos)
        return {};
    return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

// An app's name as the file manager shows it: the bundle's file name without ".app".
std::string appName(std::string_view path) {
    std::string_view name = lastComponent(path);
    if (name.size() > 4 && endsWith(name, ".app"))
        name.remove_suffix(4);
    return std::string(name);
}

bool isRealFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The date of a downloaded installer: a file, or a folder-shaped installer package; never a link.
std::optional<text::TimePoint> installerDate(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return std::nullopt;
    return Scanner::modified(path);
}

double secondsBetween(text::TimePoint earlier, text::TimePoint later) {
    return std::chrono::duration<double>(later - earlier).count();
}

bool isInstallerExtension(std::string_view name) {
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    std::string ext = asciiLower(name.substr(dot + 1));
    return ext == "dmg" || ext == "pkg" || ext == "mpkg" || ext == "xip";
}

std::string withoutExtension(std::string_view name) {
    auto dot = name.find_last_of('.');
    return std::string(dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot));
}

// The usage the platform's index has for an app, when the index works at all.
std::optional<Usage> usageOf(const std::string& path) {
    const auto& index = platform::services().metadata;
    if (!index || !index->available())
        return std::nullopt;
    return index->usage(path);
}

bool indexAvailable() {
    const auto& index = platform::services().metadata;
    return index && index->available();
}

// One installed app, as the scan met it.
struct App {
    std::string path;
    std::string name;
    std::string bid;
    std::string key;
    bool macInstaller = false; // a macOS installer kept in the system's app folder
    bool excluded = false;
};

// The .app bundles directly in each app folder and one level down inside its plain subfolders (as
// Utilities), names sorted, hidden names skipped. Links are not followed: a bundle reached through a
// link lives somewhere else, and moving the link would free nothing.
std::vector<std::string> bundlesIn(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : Scanner::children(folder)) {
        if (!isRealFolder(entry))
            continue;
        if (endsWith(entry, ".app")) {
            out.push_back(entry);
            continue;
        }
        if (Scanner::isPackageName(lastComponent(entry)))
            continue; // a plug-in or a library: not a folder apps are kept in
        for (const auto& inner : Scanner::children(entry))
            if (endsWith(inner, ".app") && isRealFolder(inner))
                out.push_back(inner);
    }
    return out;
}

std::optional<std::string> iconOf(const std::string& path) {
    return Scanner::iconDataURL(path, 64);
}

void putIcon(Json& item, const std::string& path) {
    if (auto icon = iconOf(path))
        item["icon"] = *icon;
}

std::string monthsText(double seconds) {
    auto months = static_cast<long long>(seconds / kMonthSeconds);
    return std::to_string(months) + (months == 1 ? " month" : " months");
}

// The installed app an installer file belongs to: the first whose name key has at least 3 characters
// and begins the key of the installer's name without its extension.
const App* matchInstaller(std::string_view fileName, const std::vector<App>& installed) {
    std::string fileKey = apps::key(withoutExtension(fileName));
    for (const auto& app : installed)
        if (app.key.size() >= 3 && startsWith(fileKey, app.key))
            return &app;
    return nullptr;
}

Json emptyResult() {
    return Json{{"items", Json::array()}, {"count", 0}, {"usageReliable", false}};
}

class AppScan {
  public:
    explicit AppScan(Scanner& scanner) : scanner_(scanner), now_(clock::now()) {}

    Json run() {
        findApps();
        addApps();
        addDownloadedInstallers();
        scanner_.sectionProgress(0.92, scanner_.home);
        addCaches();
        scanner_.sectionProgress(0.96, scanner_.home);
        addOrphans();
        scanner_.sectionProgress(1.0, "");

        long long count = 0;
        for (const auto& item : items_) {
            std::vector<std::string> paths;
            for (const auto& p : json::array(item, "paths"))
                if (p.is_string())
                    paths.push_back(p.get<std::string>());
            scanner_.registry().addPaths(paths);
            if (json::str(item, "tag") == "Not needed")
                ++count;
        }
        return Json{{"items", std::move(items_)}, {"count", count}, {"usageReliable", reliable_}};
    }

  private:
    void findApps() {
        const auto& folders = platform::places().appFolders;
        std::vector<std::pair<std::string, bool>> found; // path, in the system's app folder
        for (std::size_t i = 0; i < folders.size(); ++i)
            for (auto& path : bundlesIn(folders[i]))
                found.emplace_back(std::move(path), i == 0);
        for (auto& [path, systemFolder] : found) {
            App app;
            app.path = path;
            app.name = appName(path);
            if (auto info = platform::mac_bundles::readBundle(path))
                app.bid = info->bundleId;
            std::string folded = asciiLower(app.bid);
            if (folded == kSafariId || folded == kOwnBundleId)
                continue;
            app.key = apps::key(app.name);
            app.macInstaller = systemFolder && startsWith(app.name, kInstallerPrefix);
            // An excluded app is still installed: its leftovers are not orphans, and its installers
            // are still "Installed".
            app.excluded = scanner_.excluded(path);
            if (!app.macInstaller)
                installed_.push_back(app);
            apps_.push_back(std::move(app));
        }
    }

    void addApps() {
        struct Listed {
            const App* app;
            std::optional<Usage> usage;
            std::int64_t bytes;
        };
        std::vector<Listed> listed;
        std::size_t withDate = 0, appCount = 0;
        std::size_t n = apps_.size();
        for (std::size_t i = 0; i < n; ++i) {
            const App& app = apps_[i];
            scanner_.checkCancelled();
            scanner_.sectionProgress(0.8 * static_cast<double>(i) / static_cast<double>(n), app.path);
            if (app.excluded)
                continue;
            Listed entry{&app, std::nullopt, scanner_.sizeOf(app.path)};
            if (!app.macInstaller) {
                entry.usage = usageOf(app.path);
                ++appCount;
                if (entry.usage && entry.usage->lastUsed)
                    ++withDate;
            }
            listed.push_back(entry);
        }
        reliable_ = indexAvailable() && appCount > 0 &&
                    static_cast<double>(withDate) / static_cast<double>(appCount) > kReliableShare;

        for (const auto& [app, usage, bytes] : listed) {
            Json item{{"id", app->path},
                      {"paths", {app->path}},
                      {"name", app->name},
                      {"mb", text::decimalMB(bytes)},
                      {"cat", app->macInstaller ? "inst" : "app"}};
            if (!app->bid.empty())
                item["bid"] = app->bid;
            if (app->macInstaller) {
                item["meta"] = Drives::tilde(parentOf(app->path)) + " \u00b7 only needed to reinstall macOS";
                item["tag"] = "Not needed";
            } else {
                describeUse(item, usage);
            }
            putIcon(item, app->path);
            items_.push_back(std::move(item));
        }
    }

    // The grey line, the badge and the flag of an app from what the index recorded.
    void describeUse(Json& item, const std::optional<Usage>& usage) const {
        Usage u = usage.value_or(Usage{});
        if (u.lastUsed)
            item["meta"] = "Last opened " + text::monthText(*u.lastUsed);
        if (!reliable_)
            return;
        // A use count without a date still says the app was opened, so it is not "never opened".
        if (!u.lastUsed && u.useCount == 0) {
            if (!u.dateAdded) {
                item["meta"] = "Never opened";
                item["tag"] = "Never opened";
                item["lastUsed"] = "never";
            } else if (secondsBetween(*u.dateAdded, now_) > kNewInstallSeconds) {
                item["meta"] = "Installed " + text::dateText(*u.dateAdded);
                item["tag"] = "Never opened";
                item["lastUsed"] = "never";
            }
            return;
        }
        if (u.lastUsed) {
            double since = secondsBetween(*u.lastUsed, now_);
            if (since >= scanner_.unusedDays * 86'400.0) {
                item["tag"] = monthsText(since);
                item["lastUsed"] = "old";
            }
        }
    }

    void addDownloadedInstallers() {
        const auto& places = platform::places();
        const std::array<std::string, 3> folders = {places.downloadsDir, places.home + "/Desktop",
                                                    places.documentsDir};
        double limit = scanner_.installerDays * 86'400.0;
        for (const auto& folder : folders) {
            if (folder.empty())
                continue;
            scanner_.checkCancelled();
            scanner_.sectionProgress(0.85, folder);
            for (const auto& path : Scanner::children(folder)) {
                std::string_view name = lastComponent(path);
                if (!isInstallerExtension(name) || scanner_.excluded(path))
                    continue;
                auto date = installerDate(path);
                if (!date || secondsBetween(*date, now_) <= limit)
                    continue;
                Json item{
                    {"id", path},
                    {"paths", {path}},
                    {"name", std::string(name)},
                    {"mb", text::decimalMB(scanner_.sizeOf(path))},
                    {"cat", "inst"},
                    {"meta", Drives::tilde(folder) + " \u00b7 downloaded " + text::ageText(*date, now_)},
                    {"tag", matchInstaller(name, installed_) ? "Installed" : "Old"}};
                putIcon(item, path);
                items_.push_back(std::move(item));
            }
        }
    }

    void addCaches() {
        for (const auto& known : kKnownCaches) {
            auto app = std::find_if(apps_.begin(), apps_.end(), [&](const App& a) {
                return !a.macInstaller && asciiLower(a.bid) == asciiLower(known.bid);
            });
            if (app == apps_.end())
                continue;
            scanner_.checkCancelled();
            std::vector<std::string> paths;
            std::int64_t total = 0;
            for (auto folder : known.folders) {
                if (folder.empty())
                    continue;
                std::string path = scanner_.home + std::string(folder);
                if (!isRealFolder(path) || scanner_.excluded(path))
                    continue;
                total += scanner_.sizeOf(path);
                paths.push_back(std::move(path));
            }
            if (paths.empty() || total < kCacheItemBytes)
                continue;
            Json item{{"id", paths.front()},
                      {"paths", paths},
                      {"name", app->name},
                      {"bid", app->bid},
                      {"mb", text::decimalMB(total)},
                      {"cat", "cache"},
                      {"meta", "Cache only \u00b7 the app stays installed"},
                      {"tag", "Cache"}};
            putIcon(item, app->path);
            items_.push_back(std::move(item));
        }
    }

    void addOrphans() {
        std::vector<std::string> ids;
        for (const auto& app : apps_)
            if (!app.bid.empty())
                ids.push_back(app.bid);
        const Scanner& scanner = scanner_;
        auto groups = Uninstall::orphans(
            ids, [&scanner] { scanner.checkCancelled(); }, scanner_.registry());
        for (auto& group : groups)
            items_.push_back(std::move(group));
    }

    Scanner& scanner_;
    text::TimePoint now_;
    std::vector<App> apps_;
    // The apps that count as installed when an installer is matched: every bundle found but the macOS
    // installers, which install the system and no app.
    std::vector<App> installed_;
    Json items_ = Json::array();
    bool reliable_ = false;
};

} // namespace

namespace apps {

std::string key(std::string_view name) {
    std::string folded = text::fold(name);
    std::string out;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(folded.data());
    auto left = static_cast<utf8proc_ssize_t>(folded.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(bytes, left, &cp);
        if (n <= 0) { // not UTF-8: the byte is dropped
            ++bytes;
            --left;
            continue;
        }
        switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
            break;
        default:
            break;
        }
        bytes += n;
        left -= n;
    }
    return out;
}

} // namespace apps

Json scanApps(Scanner& scanner) {
    if (scanner.target)
        return scanAppsOnDrive(scanner, *scanner.target);
    return AppScan(scanner).run();
}

Json scanAppsOnDrive(Scanner& scanner, const Drives::Target& target) {
    if (target.kind != "drive" || target.readOnly)
        return emptyResult();
    const std::string& driveName = target.name;

    std::vector<std::string> bundles = Protect::appPaths(target.path);
    std::erase_if(bundles, [&](const std::string& path) { return scanner.excluded(path); });

    Json items = Json::array();
    std::size_t n = bundles.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& path = bundles[i];
        scanner.checkCancelled();
        scanner.sectionProgress(0.6 * static_cast<double>(i) / static_cast<double>(n), path);
        auto usage = usageOf(path);
        std::string meta = "On " + driveName;
        if (usage && usage->lastUsed)
            meta += " \u00b7 last opened " + text::monthText(*usage->lastUsed);
        else
            meta += " \u00b7 no record of it being opened";
        scanner.registry().addPaths({path});
        items.push_back(Json{{"id", path},
                             {"paths", {path}},
                             {"cat", "drive"},
                             {"name", appName(path)},
                             {"mb", text::decimalMB(scanner.sizeOf(path))},
                             {"meta", std::move(meta)},
                             {"tag", "On " + driveName},
                             {"icon", iconOf(path).value_or("")}});
    }

    std::vector<App> installed;
    for (const auto& path : Protect::appPaths(std::nullopt)) {
        App app;
        app.path = path;
        app.name = appName(path);
        app.key = apps::key(app.name);
        installed.push_back(std::move(app));
    }

    scanner.sectionProgress(0.7, target.path);
    junk::walkDrive(
        scanner, target.path, 4,
        [&](const junk::DriveFile& file) {
            if (file.name.empty() || file.name[0] == '.' || !isInstallerExtension(file.name) ||
                scanner.excluded(file.path))
                return;
            const App* app = matchInstaller(file.name, installed);
            if (!app)
                return;
            scanner.registry().addPaths({file.path});
            items.push_back(Json{
                {"id", file.path},
                {"paths", {file.path}},
                {"cat", "inst"},
                {"name", std::string(file.name)},
                {"mb", text::decimalMB(file.bytes)},
                {"meta", "On " + driveName + " \u00b7 " + app->name + " is already installed on this Mac"},
                {"tag", "Installed"},
                {"icon", iconOf(file.path).value_or("")}});
        },
        junk::WalkProgress{0.7, 0.25});

    scanner.sectionProgress(1.0, "");
    return Json{{"items", std::move(items)}, {"count", static_cast<long long>(n)}, {"usageReliable", false}};
}

} // namespace larkspin
