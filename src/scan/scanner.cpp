#include "scan/scanner.hpp"

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/queue.hpp"
#include "base/text.hpp"
#include "platform/services.hpp"
#include "scan/apps.hpp"
#include "scan/duplicates.hpp"
#include "scan/guard.hpp"
#include "scan/organise.hpp"
#include "scan/scanner_walk.hpp"
#include "scan/system_tools.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace larkspin {

namespace {

constexpr std::size_t kNewestChangeLimit = 3'000;

// Package folders by name, compared without regard to ASCII letter case. These are the folder types a
// Mac treats as single items (apps, their plug-ins and frameworks, libraries kept by apps, documents
// saved as folders); the same names count on every profile.
constexpr std::string_view kPackageSuffixes[] = {
    ".app",          ".appex",           ".bundle",        ".component",    ".dsym",
    ".fcpbundle",    ".framework",       ".imovielibrary", ".kext",         ".key",
    ".logicx",       ".mdimporter",      ".mpkg",          ".musiclibrary", ".numbers",
    ".pages",        ".photolibrary",    ".photoslibrary", ".pkg",          ".playground",
    ".plugin",       ".prefpane",        ".qlgenerator",   ".rtfd",         ".saver",
    ".sparsebundle", ".systemextension", ".tvlibrary",     ".vst",          ".vst3",
    ".wdgt",         ".xcarchive",       ".xcodeproj",     ".xpc"};

// Folders of the simulator that hold mounted disk images: measured, never walked.
constexpr std::string_view kSimulatorFolders[] = {"/Library/Developer/CoreSimulator/Volumes",
                                                  "/Library/Developer/CoreSimulator/Cryptex",
                                                  "/Library/Developer/CoreSimulator/Images"};

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool endsWithFolded(std::string_view name, std::string_view suffix) {
    if (name.size() <= suffix.size())
        return false; // ".app" alone is a hidden folder, not a package
    auto tail = name.substr(name.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (lowerAscii(tail[i]) != suffix[i])
            return false;
    return true;
}

std::int64_t toBytes(unsigned long long count, unsigned long long unit) {
    return static_cast<std::int64_t>(count * unit);
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const Scanner::SectionBody& noBody() {
    static const Scanner::SectionBody none;
    return none;
}

// ---- the startup volume's name ----

std::string readFile(const std::string& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string out(limit, '\0');
    in.read(out.data(), static_cast<std::streamsize>(limit));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lowerAscii(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// udev writes labels with "\xHH" escapes for anything unsafe in a device name.
std::string unescapeLabel(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            int hi = hexValue(text[i + 2]), lo = hexValue(text[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// The label of the file system mounted at "/", from the device numbers in our mount table and what udev
// recorded for that device. Two small files; nothing when either is missing.
std::optional<std::string> rootLabel() {
    std::string table = readFile("/proc/self/mountinfo", 1 << 20);
    std::string device;
    std::size_t start = 0;
    while (start < table.size()) {
        std::size_t end = table.find('\n', start);
        if (end == std::string::npos)
            end = table.size();
        std::string_view line(table.data() + start, end - start);
        start = end + 1;
        // Fields: id, parent id, major:minor, root, mount point, …
        std::array<std::string_view, 5> fields{};
        std::size_t at = 0;
        bool complete = true;
        for (auto& field : fields) {
            std::size_t space = line.find(' ', at);
            if (space == std::string_view::npos) {
                complete = false;
                break;
            }
            field = line.substr(at, space - at);
            at = space + 1;
        }
        if (complete && fields[4] == "/")
            device = std::string(fields[2]); // the last mount on "/" wins
    }
    if (device.empty())
        return std::nullopt;
    std::string record = readFile("/run/udev/data/b" + device, 1 << 16);
    std::optional<std::string> plain, encoded;
    std::size_t pos = 0;
    while (pos < record.size()) {
        std::size_t end = record.find('\n', pos);
        if (end == std::string::npos)
            end = record.size();
        std::string_view line(record.data() + pos, end - pos);
        pos = end + 1;
        constexpr std::string_view encKey = "E:ID_FS_LABEL_ENC=", key = "E:ID_FS_LABEL=";
        if (line.substr(0, encKey.size()) == encKey)
            encoded = unescapeLabel(line.substr(encKey.size()));
        else if (line.substr(0, key.size()) == key)
            plain = std::string(line.substr(key.size()));
    }
    auto label = encoded ? encoded : plain;
    if (!label || !text::isPlainText(*label, 200))
        return std::nullopt;
    return label;
}

std::string startupVolumeName() {
    if (platform::places().profile == platform::Profile::Mac)
        return "Macintosh HD";
    auto label = rootLabel();
    return label ? *label : "Root";
}

} // namespace

// ---- construction and the section table ----

Scanner::Scanner(Registry& registry) : registry_(registry) {
    bodies_["tree"] = [](Scanner& s) -> std::optional<Json> { return scanTree(s); };
    bodies_["junk"] = [](Scanner& s) -> std::optional<Json> { return scanJunk(s); };
    bodies_["apps"] = [](Scanner& s) -> std::optional<Json> { return scanApps(s); };
    bodies_["dup"] = [](Scanner& s) -> std::optional<Json> { return scanDuplicates(s); };
    bodies_["org"] = [](Scanner& s) -> std::optional<Json> { return scanOrganise(s); };
    // "boost" has no body yet: it keeps its place and weight and reports nothing until its engine plugs
    // in here.
}

double Scanner::sectionWeight(std::string_view name) {
    if (name == "tree")
        return 6.0;
    if (name == "junk")
        return 1.2;
    if (name == "apps")
        return 2.0;
    if (name == "boost")
        return 0.6;
    if (name == "dup")
        return 3.0;
    if (name == "org")
        return 0.4;
    return 0;
}

void Scanner::setSection(std::string_view name, SectionBody body) {
    if (std::find(sectionOrder.begin(), sectionOrder.end(), name) == sectionOrder.end())
        return;
    bodies_[std::string(name)] = std::move(body);
}

// ---- the run ----

namespace {

bool holdsBrokenText(const Json& value) {
    if (value.is_string()) return !text::isValidUtf8(value.get_ref<const std::string&>());
    if (value.is_array() || value.is_object())
        for (const auto& item : value)
            if (holdsBrokenText(item)) return true;
    return false;
}

// A name on a Linux disk can be any bytes, but the channel carries only UTF-8: one such name would turn
// the whole section into null for the page. The entries that hold one (a row, an item, a set of copies,
// a plan) are left out instead; they could not come back from the page as a valid path anyway.
void dropBrokenEntries(Json& section) {
    auto prune = [](Json& list) {
        if (!list.is_array()) return;
        Json kept = Json::array();
        for (auto& entry : list)
            if (!holdsBrokenText(entry)) kept.push_back(std::move(entry));
        list = std::move(kept);
    };
    if (section.is_array())
        prune(section);
    else if (section.is_object())
        for (auto& [key, member] : section.items())
            prune(member);
}

} // namespace

Json Scanner::run(const std::vector<std::string>& sections, const std::optional<Drives::Target>& scanTarget) {
    {
        std::lock_guard lock(lock_);
        activeGeneration_ = generation_;
    }
    sizeCache_.clear();
    countedFiles_.clear();
    exclusions_ = Store::exclusions();
    // Every limit is at least 1: a zero or negative setting would make every file "old" or every file a
    // duplicate candidate.
    auto atLeastOne = [](long long v) { return std::max<long long>(v, 1); };
    olderThanDays =
        static_cast<int>(std::min<long long>(atLeastOne(Store::integer("olderThan", 3)), 1'000'000));
    dupMinBytes = std::min<long long>(atLeastOne(Store::integer("dupMin", 1)), 1'000'000'000) * 1'000'000;
    unusedDays = static_cast<double>(atLeastOne(Store::integer("unusedMonths", 6))) * 30.4;
    installerDays = static_cast<double>(atLeastOne(Store::integer("installersOlder", 30)));
    fullDisk = SystemTools::hasFullDiskAccess();
    target = scanTarget;
    home = platform::places().home;

    std::vector<std::string_view> toRun;
    for (auto name : sectionOrder)
        if (std::find(sections.begin(), sections.end(), name) != sections.end())
            toRun.push_back(name);
    double total = 0;
    for (auto name : toRun)
        total += sectionWeight(name);
    totalWeight_ = total;
    weightsDone_ = 0;

    Json out = Json::object();
    for (auto name : toRun) {
        sectionWeight_ = sectionWeight(name);
        auto found = bodies_.find(name);
        const SectionBody& body = found == bodies_.end() ? noBody() : found->second;
        std::optional<Json> value;
        if (body)
            value = body(*this);
        weightsDone_ += sectionWeight_;
        sectionWeight_ = 0;
        if (cancelled())
            throw Cancelled{};
        if (target && !isDirectory(target->path))
            throw TargetGone{};
        if (value) {
            dropBrokenEntries(*value);
            // Moved, not copied, into the result: a tree section can hold a hundred thousand rows.
            if (onSection)
                onSection(std::string(name), *value);
            out[std::string(name)] = std::move(*value);
        }
    }

    if (onProgress)
        onProgress(1.0, "");
    if (target)
        out["where"] = {{"id", target->id},
                        {"name", target->name},
                        {"kind", target->kind},
                        {"readOnly", target->readOnly}};
    out["volume"] = volumeInfo();
    out["fullDiskAccess"] = fullDisk;
    return out;
}

void Scanner::cancel() {
    std::lock_guard lock(lock_);
    ++generation_;
}

bool Scanner::cancelled() const {
    std::lock_guard lock(lock_);
    return generation_ != activeGeneration_;
}

void Scanner::checkCancelled() const {
    if (cancelled())
        throw Cancelled{};
}

void Scanner::sectionProgress(double f, const std::string& label) {
    if (!onProgress)
        return;
    f = std::clamp(f, 0.0, 1.0);
    onProgress((weightsDone_ + f * sectionWeight_) / std::max(totalWeight_, 0.001), label);
}

// ---- tree rules ----

bool Scanner::keepsRow(int kind, int level, std::int64_t bytes) {
    if (kind == 1)
        return level <= folderRowLevel && bytes >= folderRowBytes;
    if (kind == 2)
        return level <= itemRowLevel && bytes >= folderRowBytes;
    return level <= itemRowLevel && bytes >= fileRowBytes;
}

bool Scanner::isPackageName(std::string_view name) {
    for (auto suffix : kPackageSuffixes)
        if (endsWithFolded(name, suffix))
            return true;
    return false;
}

bool Scanner::measuredWhole(std::string_view path, std::string_view name) {
    if (isPackageName(name))
        return true;
    return std::find(std::begin(kSimulatorFolders), std::end(kSimulatorFolders), path) !=
           std::end(kSimulatorFolders);
}

// ---- measuring ----

std::optional<std::int64_t> Scanner::cachedSize(const std::string& path) const {
    auto it = sizeCache_.find(path);
    if (it == sizeCache_.end())
        return std::nullopt;
    return it->second;
}

std::int64_t Scanner::sizeOf(const std::string& path) {
    if (auto cached = cachedSize(path))
        return *cached;
    std::int64_t bytes = 0;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        bytes = scanwalk::allocated(st);
        if (S_ISDIR(st.st_mode)) {
            int fd = scanwalk::openFolder(path, false);
            std::vector<scanwalk::LinkedFile> linked;
            if (fd >= 0)
                bytes += scanwalk::bytesBelow(
                    fd, path, [this] { return cancelled(); }, nullptr, &linked);
            // A file with several names inside the item counts once.
            std::set<std::pair<dev_t, ino_t>> seen;
            for (const auto& file : linked)
                if (seen.emplace(file.dev, file.ino).second)
                    bytes += file.bytes;
        }
    }
    sizeCache_[path] = bytes;
    return bytes;
}

std::int64_t Scanner::walk(const std::string& root, Json& rows, std::int64_t bytesBefore,
                           std::int64_t expected) {
    scanwalk::TreeRules rules;
    rules.keepsRow = &Scanner::keepsRow;
    rules.measuredWhole = &Scanner::measuredWhole;
    scanwalk::TreeOptions options;
    options.threads = walkOptions.threads;
    if (options.threads == 0)
        options.threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    options.spawnEveryFolder = walkOptions.spawnEveryFolder;
    options.counted = &countedFiles_;
    scanwalk::TreeHooks hooks;
    hooks.cancelled = [this] { return cancelled(); };
    hooks.progress = [&](const std::string& path, std::int64_t bytes) {
        sectionProgress(static_cast<double>(bytesBefore + bytes) /
                            static_cast<double>(std::max<std::int64_t>(expected, 1)),
                        path);
    };

    auto result = scanwalk::walkTree(root, rules, options, hooks);
    if (result.cancelled)
        throw Cancelled{};
    for (auto& [path, bytes] : result.sizes)
        sizeCache_[std::move(path)] = bytes;
    appendRows(result.rows, rows);
    return result.bytes;
}

void Scanner::appendRows(std::vector<scanwalk::Row>& rows, Json& out) {
    // Each row is made in place with room for exactly its three cells; a whole-disk tree can have a
    // hundred thousand rows, and the reply waits for them.
    auto& array = out.get_ref<Json::array_t&>();
    array.reserve(array.size() + rows.size());
    for (auto& row : rows) {
        Json& item = array.emplace_back(Json::value_t::array);
        auto& cells = item.get_ref<Json::array_t&>();
        cells.reserve(3);
        cells.emplace_back(std::move(row.path));
        cells.emplace_back(text::decimalMB(row.bytes));
        cells.emplace_back(row.kind);
    }
}

std::vector<std::string> Scanner::children(const std::string& path) {
    std::vector<std::string> names;
    int fd = scanwalk::openFolder(path, true);
    if (fd < 0)
        return names;
    scanwalk::DirStream dir(fd);
    scanwalk::DirStream::Entry entry;
    while (dir.next(entry))
        if (entry.name[0] != '.')
            names.emplace_back(entry.name);
    std::sort(names.begin(), names.end());
    for (auto& name : names)
        name = scanwalk::join(path, name);
    return names;
}

std::optional<text::TimePoint> Scanner::modified(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return scanwalk::modificationTime(st);
}

std::optional<text::TimePoint> Scanner::newestChange(const std::string& path) {
    auto latest = modified(path);
    int fd = scanwalk::openFolder(path, false);
    if (fd < 0)
        return latest;
    auto below = scanwalk::newestBelow(fd, path, kNewestChangeLimit);
    if (below.entries >= kNewestChangeLimit)
        return clock::now();
    if (below.latest && (!latest || *below.latest > *latest))
        latest = below.latest;
    return latest;
}

bool Scanner::excluded(const std::string& path) const {
    return Store::isExcluded(path, exclusions_);
}

// ---- the startup volume ----

std::int64_t Scanner::freeBytes() {
    struct statvfs v;
    if (::statvfs("/", &v) != 0)
        return 0;
    return toBytes(v.f_bavail, v.f_frsize);
}

Json Scanner::volumeInfo() {
    std::int64_t total = 0, available = 0;
    struct statvfs v;
    if (::statvfs("/", &v) == 0) {
        total = toBytes(v.f_blocks, v.f_frsize);
        available = toBytes(v.f_bavail, v.f_frsize);
    }
    // Linux has no separate capacity "for important use": what an ordinary user may still write is the
    // free space, and nothing is purgeable.
    std::int64_t important = available;
    return Json{{"total", text::decimalMB(total)},
                {"free", text::decimalMB(important)},
                {"used", text::decimalMB(total - important)},
                {"purgeable", text::decimalMB(std::max<std::int64_t>(0, important - available))},
                {"name", startupVolumeName()}};
}

std::optional<std::string> Scanner::iconDataURL(const std::string& path, int size) {
    auto workspace = platform::services().workspace;
    if (!workspace)
        return std::nullopt;
    std::optional<std::string> png;
    MainThread::sync([&] { png = workspace->iconPNG(path, size); });
    if (!png || png->empty())
        return std::nullopt;
    return "data:image/png;base64," + crypto::base64(*png);
}

} // namespace larkspin
