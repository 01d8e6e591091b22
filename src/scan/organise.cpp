#include "scan/organise.hpp"

#include "store/registry.hpp"
#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "platform/moves.hpp"
#include "platform/services.hpp"
#include "platform/trash.hpp"
#include "scan/drives.hpp"
#include "scan/guard.hpp"
#include "scan/scanner.hpp"
#include "scan/system_tools.hpp"
#include "store/integrity.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspin {

namespace {

constexpr std::string_view logName = "moves.log";
constexpr std::string_view undoneSuffix = "-undone";
constexpr std::string_view undoWord = "undo";
constexpr std::string_view rmdirPrefix = "rmdir:";
constexpr std::string_view screenshotsStep = "screenshots";
constexpr std::size_t fieldLimit = 4096;
constexpr std::size_t exampleRows = 3;
constexpr int uniqueAttempts = 3;

// ---- small file questions ----

std::string lastComponent(std::string_view path) {
    auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string parentOf(std::string_view path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos || slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

// Something is there, link or not.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A folder itself, not a link to one.
bool isRealFolder(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder the user sees as a folder: a package (an app, a library, a document saved as a folder) is a
// single item to them and is never opened up or flattened.
bool isPlainFolder(const std::string& path) {
    return isRealFolder(path) && !Scanner::isPackageName(lastComponent(path));
}

// A path that can be shown to the page and written to the move log: clean and plain text. Anything
// else could never be undone, so it is never proposed.
bool recordable(const std::string& path) {
    auto clean = Guard::cleanPath(path);
    return clean && *clean == path && text::isPlainText(path, fieldLimit);
}

// strerror_r comes in two shapes (GNU returns the text, POSIX fills the buffer); accept either.
[[maybe_unused]] const char* pickError(int rc, const char* buffer) {
    return rc == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* pickError(const char* text, const char*) {
    return text;
}

std::string errorText(int code) {
    char buffer[256] = {};
    return pickError(strerror_r(code, buffer, sizeof buffer), buffer);
}

// Every name in the folder, hidden ones included, without "." and ".."; nothing when it cannot be
// listed. The folder is opened without following a link.
std::optional<std::vector<std::string>> allNames(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Creates the folder and every missing folder above it, never through a link; false (errno set) when
// something on the way is not a folder (a link included) or cannot be made.
bool makeFolders(const std::string& folder) {
    int error = 0;
    bool made = static_cast<bool>(platform::makeFolders(folder, 0777, &error));
    errno = error;
    return made;
}

std::string secondsNow() {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count());
}

std::string join(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (auto piece : pieces)
        out += piece;
    return out;
}

std::string plural(std::size_t n, std::string_view word) {
    return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

std::string arrow(const std::string& from, const std::string& to) {
    return from + " \u2192 " + to;
}

// ---- the roots ----

struct Roots {
    std::string desktop, downloads, documents, pictures;
};

Roots roots() {
    const std::string& home = platform::places().home;
    return {home + "/Desktop", home + "/Downloads", home + "/Documents", home + "/Pictures"};
}

// ---- plans ----

struct Op {
    std::string src;
    std::string dstDir;
};

Json makePlan(std::string_view id, std::string title, std::string why, std::vector<std::string> rows,
              std::vector<std::string> chips, const std::vector<Op>& ops, std::vector<std::string> post) {
    Json opList = Json::array();
    for (const auto& op : ops)
        opList.push_back({{"src", op.src}, {"dstDir", op.dstDir}});
    // Both names carry the count, so a page may read either.
    return Json{{"id", std::string(id)},   {"title", std::move(title)}, {"why", std::move(why)},
                {"rows", std::move(rows)}, {"chips", std::move(chips)}, {"ops", std::move(opList)},
                {"post", std::move(post)}, {"files", ops.size()},       {"fileCount", ops.size()}};
}

bool isScreenshotName(std::string_view name) {
    for (std::string_view prefix : {"Screenshot", "Screen Shot", "Screen Recording", "CleanShot"})
        if (name.substr(0, prefix.size()) == prefix)
            return true;
    return false;
}

// Loose screenshots and recordings on the Desktop, filed by the month they were last changed.
std::optional<Json> shotsPlan(Scanner& scanner, const Roots& r) {
    const std::string folder = r.pictures + "/Screenshots";
    std::vector<Op> ops;
    std::set<std::string> months;
    for (const auto& path : Scanner::children(r.desktop)) {
        // Only files: a folder that happens to be called "Screenshots" is the user's own filing.
        if (!isScreenshotName(lastComponent(path)) || !isRegularFile(path) || !recordable(path) ||
            scanner.excluded(path))
            continue;
        auto date = Scanner::modified(path);
        if (!date)
            continue;
        std::string month = text::formatDate(*date, "yyyy-MM");
        months.insert(month);
        ops.push_back({path, join({folder, "/", month})});
    }
    if (ops.size() < static_cast<std::size_t>(SystemTools::shotsMinimum))
        return std::nullopt;
    std::string n = std::to_string(ops.size());
    std::string why =
        n + " screenshots and recordings are loose on your Desktop. Filing them by month clears the "
            "Desktop and keeps them easy to find.";
    // Only a Mac has a setting for where new screenshots go; elsewhere the promise would not be kept.
    if (platform::places().profile == platform::Profile::Mac)
        why += " New screenshots will be saved there too.";
    std::vector<std::string> rows = {
        arrow(Drives::tilde(r.desktop) + "/Screenshot \u2026 (" + n + ")", Drives::tilde(folder) + "/")};
    return makePlan("shots", "Move screenshots off the Desktop", why, rows,
                    {plural(ops.size(), "item"), plural(months.size(), "month")}, ops,
                    {std::string(screenshotsStep)});
}

struct FileType {
    std::string_view chip;
    std::vector<std::string_view> extensions;
    std::string destination;
};

std::string lowerExtension(std::string_view name) {
    auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return {};
    std::string ext(name.substr(dot + 1));
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// Files directly in Downloads of three kinds, each kind into its own folder.
std::optional<Json> downloadsPlan(Scanner& scanner, const Roots& r) {
    const std::array<FileType, 3> types = {
        FileType{"PDFs", {"pdf"}, r.documents + "/PDFs"},
        FileType{
            "images", {"jpg", "jpeg", "png", "heic", "gif", "webp", "tiff"}, r.pictures + "/From Downloads"},
        FileType{"archives", {"zip", "rar", "7z", "tar", "gz", "tgz"}, r.downloads + "/Archives"}};
    std::array<std::vector<std::string>, 3> files;
    std::array<std::set<std::string_view>, 3> seen;
    for (const auto& path : Scanner::children(r.downloads)) {
        if (!isRegularFile(path) || !recordable(path) || scanner.excluded(path))
            continue;
        std::string ext = lowerExtension(lastComponent(path));
        for (std::size_t t = 0; t < types.size(); ++t) {
            auto& exts = types[t].extensions;
            auto hit = std::find(exts.begin(), exts.end(), ext);
            if (hit == exts.end())
                continue;
            files[t].push_back(path);
            seen[t].insert(*hit);
        }
    }
    std::size_t total = files[0].size() + files[1].size() + files[2].size();
    if (total < static_cast<std::size_t>(SystemTools::downloadsMinimum))
        return std::nullopt;

    std::vector<Op> ops;
    std::vector<std::string> rows, chips;
    for (std::size_t t = 0; t < types.size(); ++t) {
        if (files[t].empty())
            continue;
        for (const auto& path : files[t])
            ops.push_back({path, types[t].destination});
        chips.push_back(std::to_string(files[t].size()) + " " + std::string(types[t].chip));
        std::string pattern;
        for (auto ext : types[t].extensions)
            if (seen[t].count(ext))
                pattern += (pattern.empty() ? "*." : ", *.") + std::string(ext);
        rows.push_back(
            arrow(Drives::tilde(r.downloads) + "/" + pattern, Drives::tilde(types[t].destination)));
    }
    std::string mix;
    for (const auto& chip : chips)
        mix += (mix.empty() ? "" : ", ") + chip;
    return makePlan("downloads", "Sort Downloads by type",
                    "Downloads mixes " + mix + ". Filing them by type makes the folder usable again.", rows,
                    chips, ops, {});
}

// One folder whose only visible entry is a folder: what moves up, and the inner folder to remove.
struct Nested {
    std::string outer;
    std::string inner;
    std::vector<std::string> contents;
};

// The nested folder at `outer`, when it is one whose contents can all be moved and recorded.
std::optional<Nested> nestedAt(Scanner& scanner, const std::string& outer) {
    auto visible = Scanner::children(outer);
    if (visible.size() != 1 || !isPlainFolder(visible[0]) || scanner.excluded(visible[0]))
        return std::nullopt;
    auto names = allNames(visible[0]);
    if (!names)
        return std::nullopt;
    Nested found{outer, visible[0], {}};
    for (const auto& name : *names) {
        // Finder's view settings stay behind and go with the folder; everything else moves up.
        if (name == ".DS_Store")
            continue;
        std::string path = visible[0] + "/" + name;
        // A flatten that could move only part of the contents would leave the folder half done.
        if (!recordable(path) || scanner.excluded(path))
            return std::nullopt;
        found.contents.push_back(std::move(path));
    }
    if (found.contents.empty())
        return std::nullopt; // nothing to move: not worth a step
    return found;
}

// Depth-first over visible plain folders down to nestedDepth levels below a root. A nested folder is
// not looked into further: its inner folder is about to disappear.
void collectNested(Scanner& scanner, const std::string& folder, int depth, std::vector<Nested>& found,
                   bool& full) {
    for (const auto& child : Scanner::children(folder)) {
        if (found.size() >= SystemTools::nestedMaximum) {
            full = true;
            return;
        }
        if (!isPlainFolder(child) || !recordable(child) || scanner.excluded(child))
            continue;
        if (auto nested = nestedAt(scanner, child)) {
            found.push_back(std::move(*nested));
            continue;
        }
        if (depth + 1 < SystemTools::nestedDepth)
            collectNested(scanner, child, depth + 1, found, full);
        if (full)
            return;
    }
}

std::optional<Json> nestedPlan(Scanner& scanner, const Roots& r) {
    std::vector<Nested> found;
    bool full = false;
    for (const auto& root : {r.desktop, r.documents, r.downloads}) {
        collectNested(scanner, root, 0, found, full);
        if (full)
            break;
    }
    if (found.empty())
        return std::nullopt;
    std::vector<Op> ops;
    std::vector<std::string> rows, post;
    std::size_t items = 0;
    for (const auto& nested : found) {
        for (const auto& path : nested.contents)
            ops.push_back({path, nested.outer});
        items += nested.contents.size();
        post.push_back(std::string(rmdirPrefix) + nested.inner);
        if (rows.size() < exampleRows)
            rows.push_back(arrow(Drives::tilde(nested.inner), Drives::tilde(nested.outer)));
    }
    return makePlan(
        "nested", "Flatten " + plural(found.size(), "nested folder"),
        "These folders contain nothing but another folder. Moving the contents up one level removes a "
        "pointless click.",
        rows, {plural(found.size(), "folder"), plural(items, "item")}, ops, post);
}

// Folders on the Desktop in which nothing has changed for a year, filed by the year of their last change.
std::optional<Json> archivePlan(Scanner& scanner, const Roots& r) {
    const auto cutoff = clock::now() - std::chrono::seconds(SystemTools::archiveAgeSeconds);
    std::vector<Op> ops;
    std::vector<std::string> rows;
    std::set<std::string> years;
    for (const auto& path : Scanner::children(r.desktop)) {
        if (!isPlainFolder(path) || !recordable(path) || scanner.excluded(path))
            continue;
        auto newest = Scanner::newestChange(path);
        if (!newest || *newest >= cutoff)
            continue;
        std::string year = text::formatDate(*newest, "yyyy");
        std::string dstDir = r.documents + "/Archive/" + year;
        years.insert(year);
        ops.push_back({path, dstDir});
        if (rows.size() < exampleRows)
            rows.push_back(arrow(Drives::tilde(path), Drives::tilde(dstDir)));
    }
    if (ops.empty())
        return std::nullopt;
    return makePlan(
        "archive", "Archive " + plural(ops.size(), "Desktop folder") + " untouched for a year",
        "Nothing in these folders has changed for over a year. Moving them into Documents \u203a Archive "
        "keeps them without the clutter.",
        rows, {plural(ops.size(), "folder"), plural(years.size(), "year")}, ops, {});
}

// ---- carrying out ----

std::mutex toolsLock;
SystemTools::OrganiseTools& toolsState() {
    static SystemTools::OrganiseTools tools;
    return tools;
}

Json failure(const std::string& path, std::string_view error) {
    return Json{{"path", path}, {"error", std::string(error)}};
}

std::string newRunId() {
    if (auto bytes = crypto::randomBytes(6))
        return crypto::hex(*bytes);
    // Without the random source a run still needs an id that differs from the last one.
    return std::to_string(clock::now().time_since_epoch().count());
}

// Moves one item of a plan; nothing on success, else the reason it stayed.
std::optional<std::string> moveOne(const std::string& run, const std::string& src,
                                   const std::string& dstDir) {
    if (!SystemTools::organiseAllowed(src) || !SystemTools::organiseAllowed(dstDir) || Store::isExcluded(src))
        return std::string(SystemTools::refusedForSafetyMessage);
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0)
        return errorText(errno);
    if (exists(dstDir) && !isRealFolder(dstDir))
        return std::string(SystemTools::refusedForSafetyMessage);
    if (!makeFolders(dstDir))
        return errorText(errno);
    // The folders made just now must not have let a link onto the way, and the folder itself must be one.
    if (!SystemTools::organiseAllowed(dstDir) || !isRealFolder(dstDir))
        return std::string(SystemTools::refusedForSafetyMessage);
    // The two folders as checked, reached without following a link: the moves below hold to them.
    const platform::Approved there{platform::folderId(parentOf(src)), platform::folderId(dstDir)};
    if (!there.from || !there.to)
        return std::string(SystemTools::refusedForSafetyMessage);
    const platform::Approved back{there.to, there.from};
    for (int attempt = 0; attempt < uniqueAttempts; ++attempt) {
        std::string destination = SystemTools::uniqueDestination(dstDir, lastComponent(src));
        if (!SystemTools::organiseAllowed(destination))
            return std::string(SystemTools::refusedForSafetyMessage);
        std::string line = join({run, "\t", secondsNow(), "\t", src, "\t", destination});
        // A move that cannot be recorded could not be undone, so it does not happen.
        if (!text::isPlainText(destination, fieldLimit) || !text::isPlainText(src, fieldLimit))
            return std::string(SystemTools::unusualNameMessage);
        int rc = platform::moveItem(src, destination, there);
        if (rc == EEXIST)
            continue; // taken since the free name was chosen: choose again
        if (rc == ELOOP || rc == ESTALE) // a folder swapped for a link or another folder since the check
            return std::string(SystemTools::refusedForSafetyMessage);
        if (rc != 0)
            return errorText(rc);
        if (SystemTools::logMove(line))
            return std::nullopt;
        // A move Undo could not find must not stand: it is taken back. If even that fails, the item is
        // not reported as moved either, since Undo could not bring it back.
        if (platform::moveItem(destination, src, back) == 0)
            return std::string(SystemTools::notRecordedMessage);
        return std::string(SystemTools::notRecordedMovedMessage) + destination;
    }
    return errorText(EEXIST);
}

// Removes a folder a flatten emptied. Finder's view settings file, the one thing allowed to be left in
// it, goes to the Trash rather than being erased; anything else keeps the folder where it is.
void removeIfEmpty(const std::string& folder) {
    if (!SystemTools::organiseAllowed(folder) || !isRealFolder(folder))
        return;
    auto names = allNames(folder);
    if (!names)
        return;
    if (*names == std::vector<std::string>{".DS_Store"}) {
        std::string settings = folder + "/.DS_Store";
        if (!isRegularFile(settings) || !Guard::trash(settings))
            return;
    } else if (!names->empty()) {
        return;
    }
    // Removed relative to its parent held open, so a parent swapped for a link meanwhile is not reached.
    if (auto parent = platform::openFolder(parentOf(folder)))
        ::unlinkat(parent.fd(), lastComponent(folder).c_str(), AT_REMOVEDIR);
}

// Points the system's screenshot setting at the screenshots folder; the sentence to show when it could
// not.
std::optional<std::string> pointScreenshots() {
    if (platform::places().profile != platform::Profile::Mac)
        return std::string(SystemTools::noScreenshotSettingNote);
    const std::string folder = roots().pictures + "/Screenshots";
    if (!SystemTools::organiseAllowed(folder) || !isRealFolder(folder))
        return std::string(SystemTools::screenshotSettingFailedNote);
    SystemTools::OrganiseTools tools;
    {
        std::lock_guard lock(toolsLock);
        tools = toolsState();
    }
    auto written =
        Guard::run(tools.defaults, {"write", "com.apple.screencapture", "location", folder}, tools.timeout);
    if (written.status != 0)
        return std::string(SystemTools::screenshotSettingFailedNote);
    // The menu-bar server reads the setting when it starts; its exit status changes nothing, as the
    // setting is saved either way.
    Guard::run(tools.killall, {"SystemUIServer"}, tools.timeout);
    return std::nullopt;
}

// ---- the log ----

using Row = std::array<std::string, 4>;

std::optional<std::string> readWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

std::vector<std::string_view> splitTabs(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        auto tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

// The rows of exactly five fields whose seal verifies, in file order; everything else is ignored.
void collectRows(std::string_view text, std::vector<Row>& rows) {
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        auto fields = splitTabs(line);
        if (fields.size() != 5)
            continue;
        std::string_view sealed = line.substr(0, line.size() - fields[4].size() - 1);
        if (!Integrity::verify(sealed, fields[4]))
            continue;
        rows.push_back(Row{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                           std::string(fields[3])});
    }
}

std::vector<Row> moveRows() {
    std::vector<Row> rows;
    // The log rolls over to ".old" when it grows large; that part is older, so it is read first.
    for (const char* suffix : {".old", ""})
        if (auto text = readWhole(Store::path(std::string(logName) + suffix)))
            collectRows(*text, rows);
    return rows;
}

bool isMarker(const Row& row) {
    return row[2] == undoWord && row[3] == undoWord && row[0].size() > undoneSuffix.size() &&
           std::string_view(row[0]).substr(row[0].size() - undoneSuffix.size()) == undoneSuffix;
}

// Moves one logged item back; nothing on success, else the reason it stayed.
std::optional<std::string> moveBack(const std::string& src, const std::string& destination) {
    if (!SystemTools::organiseAllowed(src) || !SystemTools::organiseAllowed(destination))
        return std::string(SystemTools::refusedForSafetyMessage);
    // Both looked up without following a link, which a folder swapped for one would otherwise make
    // answer for a stranger's folder.
    auto there = platform::entryExists(destination), taken = platform::entryExists(src);
    if (!there || !taken)
        return std::string(SystemTools::refusedForSafetyMessage);
    if (!*there)
        return std::string(SystemTools::notWhereMovedMessage);
    if (*taken)
        return std::string(SystemTools::placeTakenMessage);
    // A flatten removed the folder its items came from: it is made again, inside the roots only.
    std::string parent = parentOf(src);
    if (!exists(parent)) {
        if (!SystemTools::organiseAllowed(parent))
            return std::string(SystemTools::refusedForSafetyMessage);
        if (!makeFolders(parent))
            return errorText(errno);
        if (!SystemTools::organiseAllowed(src))
            return std::string(SystemTools::refusedForSafetyMessage);
    }
    // Both folders as checked, reached without following a link: the move holds to them.
    const platform::Approved approved{platform::folderId(parentOf(destination)), platform::folderId(parent)};
    if (!approved.from || !approved.to)
        return std::string(SystemTools::refusedForSafetyMessage);
    int rc = platform::moveItem(destination, src, approved);
    if (rc == EEXIST)
        return std::string(SystemTools::placeTakenMessage);
    if (rc == ELOOP || rc == ESTALE)
        return std::string(SystemTools::refusedForSafetyMessage);
    if (rc != 0)
        return errorText(rc);
    return std::nullopt;
}

} // namespace

// ---- the section ----

Json scanOrganise(Scanner& scanner) {
    const Roots r = roots();
    std::vector<std::pair<std::string_view, std::optional<Json>>> plans;
    scanner.sectionProgress(0.0, r.desktop);
    plans.emplace_back("shots", shotsPlan(scanner, r));
    scanner.checkCancelled();
    scanner.sectionProgress(0.25, r.downloads);
    plans.emplace_back("downloads", downloadsPlan(scanner, r));
    scanner.checkCancelled();
    scanner.sectionProgress(0.5, r.documents);
    plans.emplace_back("nested", nestedPlan(scanner, r));
    scanner.checkCancelled();
    scanner.sectionProgress(0.75, r.desktop);
    plans.emplace_back("archive", archivePlan(scanner, r));
    scanner.checkCancelled();
    scanner.sectionProgress(1.0, "");

    // Registered only once the whole section is done, so a cancelled scan leaves the last plans as they
    // were.
    Json out = Json::array();
    Registry& registry = scanner.registry();
    for (auto& [id, plan] : plans) {
        if (!plan) {
            registry.setPlan(std::string(id), Json());
            continue;
        }
        for (const auto& op : (*plan)["ops"])
            registry.addReveal(op["src"].get<std::string>());
        registry.setPlan(std::string(id), *plan);
        out.push_back(std::move(*plan));
    }
    return out;
}

namespace SystemTools {

std::vector<std::string> organiseRoots() {
    const Roots r = roots();
    return {r.desktop, r.downloads, r.documents, r.pictures};
}

bool organiseAllowed(std::string_view path) {
    auto clean = Guard::cleanPath(path);
    if (!clean || *clean != path)
        return false;
    auto all = organiseRoots();
    bool inside = std::any_of(all.begin(), all.end(), [&](const std::string& root) {
        return *clean != root && Guard::isInside(*clean, root);
    });
    return inside && !Guard::hasLinkInParents(*clean);
}

std::string uniqueDestination(const std::string& dir, const std::string& name) {
    std::string first = dir + "/" + name;
    if (!exists(first))
        return first;
    // A leading dot starts a hidden name, not an extension; a trailing dot has nothing after it.
    auto dot = name.find_last_of('.');
    bool hasExtension = dot != std::string::npos && dot != 0 && dot + 1 < name.size();
    std::string stem = hasExtension ? name.substr(0, dot) : name;
    std::string extension = hasExtension ? name.substr(dot) : std::string();
    std::string candidate = first;
    for (int n = 2; n < 100'000; ++n) {
        candidate = join({dir, "/", stem, " ", std::to_string(n), extension});
        if (!exists(candidate))
            break;
    }
    return candidate;
}

bool logMove(const std::string& line) {
    auto fields = splitTabs(line);
    if (fields.size() != 4)
        return false;
    for (auto field : fields)
        if (!text::isPlainText(field, fieldLimit))
            return false;
    auto seal = Integrity::mac(line);
    if (!seal)
        return false;
    return Store::appendLine(logName, line + "\t" + *seal, Store::Roll::Never);
}

Result<Json> organise(Registry& registry, const std::string& planId) {
    auto plan = registry.plan(planId);
    if (!plan || !plan->is_object() || !plan->contains("ops"))
        return Result<Json>::failure(std::string(outOfDateMessage));
    if (!Integrity::key())
        return Result<Json>::failure(std::string(noSealMessage));

    // The log rolls over before a run, never during one, so Undo always finds every move of the run.
    Store::rollOver(logName);
    const std::string run = newRunId();
    Json moved = Json::array(), failed = Json::array();
    for (const auto& op : json::array(*plan, "ops")) {
        std::string src = json::str(op, "src"), dstDir = json::str(op, "dstDir");
        if (auto error = moveOne(run, src, dstDir))
            failed.push_back(failure(src, *error));
        else
            moved.push_back(src);
    }
    Json out{{"moved", moved}, {"failed", failed}};
    for (const auto& step : json::array(*plan, "post")) {
        if (!step.is_string())
            continue;
        std::string_view text = step.get_ref<const std::string&>();
        if (text.substr(0, rmdirPrefix.size()) == rmdirPrefix) {
            removeIfEmpty(std::string(text.substr(rmdirPrefix.size())));
        } else if (text == screenshotsStep) {
            if (auto note = pointScreenshots())
                out["note"] = *note;
        }
    }
    return out;
}

Json undoLastOrganise() {
    auto rows = moveRows();
    std::set<std::string> undone;
    for (const auto& row : rows)
        if (isMarker(row))
            undone.insert(row[0].substr(0, row[0].size() - undoneSuffix.size()));
    const std::string* run = nullptr;
    for (auto it = rows.rbegin(); it != rows.rend() && !run; ++it)
        if (!isMarker(*it) && !undone.count((*it)[0]))
            run = &(*it)[0];
    if (!run)
        return Json{{"restored", 0}, {"note", std::string(nothingToUndoNote)}};

    const std::string runId = *run;
    long long restored = 0;
    Json failed = Json::array();
    std::vector<const Row*> again;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if ((*it)[0] != runId || isMarker(*it))
            continue;
        if (auto error = moveBack((*it)[2], (*it)[3])) {
            failed.push_back(failure((*it)[2], *error));
            // An item no longer where the run put it can never come back; any other may, once its old
            // place is free again or the passing error is over.
            if (*error != SystemTools::notWhereMovedMessage)
                again.push_back(&*it);
        } else {
            ++restored;
        }
    }
    // The marker closes the run for what came back. What could not come back is carried into a run of
    // its own first, so the next Undo tries it again; if that cannot be written, the run stays open.
    bool carried = true;
    if (!again.empty()) {
        const std::string next = newRunId();
        for (auto row = again.rbegin(); carried && row != again.rend(); ++row)
            carried = logMove(join({next, "\t", secondsNow(), "\t", (**row)[2], "\t", (**row)[3]}));
    }
    if (carried)
        logMove(runId + std::string(undoneSuffix) + "\t" + secondsNow() + "\t" + std::string(undoWord) + "\t" +
                std::string(undoWord));
    return Json{{"restored", restored}, {"failed", failed}};
}

void setOrganiseToolsForTesting(OrganiseTools tools) {
    std::lock_guard lock(toolsLock);
    toolsState() = std::move(tools);
}

} // namespace SystemTools
} // namespace larkspin
