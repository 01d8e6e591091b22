#include "store/store.hpp"

#include "base/locked.hpp"
#include "base/paths.hpp"
#include "platform/services.hpp"
#include "platform/trash.hpp"
#include "store/integrity.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspin::Store {

namespace {

constexpr const char* kSettingsFile = "settings.json";
constexpr std::size_t kSettingsLimit = 256'000;
constexpr off_t kLogLimit = 1'000'000;

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> readAll(const std::string& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// ---- settings cache ----

// What identifies one version of the settings file. The platform generation and the path are part of
// it so a cache filled under one installed platform is never served under another. The inode is too:
// every save replaces the file by a rename, so a new version always has a new inode even when an edit
// lands within the file system's time resolution and keeps the size.
struct Stamp {
    unsigned generation = 0;
    std::string path;
    long long seconds = LLONG_MIN; // distant past when unknown
    long long nanoseconds = 0;
    long long size = -1; // -1 when unknown
    unsigned long long inode = 0;
    bool operator==(const Stamp&) const = default;
};

struct CacheRecord {
    Stamp stamp;
    Json value;
    std::string state;
};

Locked<std::optional<CacheRecord>> settingsCache;

Stamp stampOf(const std::string& file) {
    Stamp s;
    s.generation = platform::generation();
    s.path = file;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        s.seconds = st.st_mtim.tv_sec;
        s.nanoseconds = st.st_mtim.tv_nsec;
        s.size = st.st_size;
        s.inode = st.st_ino;
    }
    return s;
}

std::pair<Json, std::string> loadSettings(const std::string& file) {
    auto text = readAll(file);
    auto parsed = text ? json::parse(*text) : std::nullopt;
    if (!parsed) return {Json::object(), "none"};
    if (!parsed->is_object() || !parsed->contains("json") || !parsed->contains("mac"))
        return {Json::object(), "legacy"};
    if (Integrity::unavailable()) return {Json::object(), "nokey"};
    auto opened = Integrity::open(*parsed);
    if (!opened || !opened->is_object()) return {Json::object(), "tampered"};
    return {sanitize(*opened), "ok"};
}

std::string expandTilde(const std::string& entry) {
    if (entry == "~") return platform::places().home;
    if (entry.rfind("~/", 0) == 0) return platform::places().home + entry.substr(1);
    return entry;
}

} // namespace

// ---- data folder ----

std::string dir() { return platform::places().dataDir; }
std::string quarantineDir() { return dir() + "/Quarantine"; }
std::string path(std::string_view name) { return dir() + "/" + std::string(name); }

void ensure() { ensure(dir()); }

void ensure(const std::string& folder) {
    if (folder.empty() || folder.front() != '/') return;
    // Each missing folder on the way is created owner-only; folders that already exist are left as
    // they are, except the one asked for, which is always made private.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        std::string prefix = folder.substr(0, slash);
        if (!prefix.empty()) ::mkdir(prefix.c_str(), 0700);
        if (slash == std::string::npos) break;
    }
    ::chmod(folder.c_str(), 0700);
}

std::optional<Json> read(std::string_view name) {
    auto text = readAll(path(name));
    if (!text) return std::nullopt;
    return json::parse(*text);
}

bool write(std::string_view name, const Json& value) {
    if (!value.is_object() && !value.is_array()) return false;
    auto text = json::pretty(value);
    if (!text) return false;
    ensure();
    return writeData(path(name), *text);
}

namespace {

// Writes bytes to a private temporary file beside the target, brings them to the disk, then puts the
// file in place in one rename (replacing the target, or only when no file has that name).
WriteOutcome writeAtomically(const std::string& absolutePath, std::string_view bytes, bool replace) {
    if (absolutePath.empty() || absolutePath.front() != '/' || absolutePath.back() == '/') return WriteOutcome::Failed;
    std::string folder = parentOf(absolutePath);
    std::string temp = folder + "/.larkspin-write.XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return WriteOutcome::Failed;
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    bool exists = false;
    if (ok) {
        if (replace) {
            ok = ::rename(temp.c_str(), absolutePath.c_str()) == 0;
        } else {
            // The same exclusive rename the user's items get, with its fallback for file systems
            // (network ones among them) that cannot rename exclusively.
            int rc = platform::renameNoReplace(temp, absolutePath);
            ok = rc == 0;
            exists = rc == EEXIST;
        }
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return exists ? WriteOutcome::Exists : WriteOutcome::Failed;
    }
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd); // makes the rename itself durable; the write already succeeded either way
        ::close(dirFd);
    }
    return WriteOutcome::Written;
}

} // namespace

bool writeData(const std::string& absolutePath, std::string_view bytes) {
    // A reader sees the old file or the new one, never half of one.
    return writeAtomically(absolutePath, bytes, true) == WriteOutcome::Written;
}

WriteOutcome writeNewData(const std::string& absolutePath, std::string_view bytes) {
    return writeAtomically(absolutePath, bytes, false);
}

void rollOver(std::string_view name) {
    ensure();
    std::string file = path(name);
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && st.st_size > kLogLimit) {
        std::string old = file + ".old";
        ::unlink(old.c_str());
        ::rename(file.c_str(), old.c_str());
    }
}

LineLog::LineLog(std::string_view name) {
    ensure();
    std::string file = path(name);
    // Not blocking: a FIFO planted under the log's name must not hang the open. Read access lets the
    // last byte be checked for a line break.
    int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        error_ = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFL, O_APPEND);
    ::fchmod(fd, 0600);
    fd_ = fd;
}

LineLog::~LineLog() {
    if (fd_ >= 0) ::close(fd_);
}

std::string LineLog::reason() const {
    switch (error_) {
    case ELOOP: return "it is a link, not a file";
    case EISDIR: return "it is a folder, not a file";
    case EINVAL: return "it is not a plain file of yours";
    default: {
        char buffer[256] = {};
        // GNU strerror_r may answer its own text instead of filling the buffer.
        auto text = [&](auto rc) -> std::string {
            if constexpr (std::is_same_v<decltype(rc), char*>) return rc ? rc : "Unknown error";
            else return rc == 0 ? buffer : "Unknown error";
        };
        return text(::strerror_r(error_, buffer, sizeof buffer));
    }
    }
}

bool LineLog::append(std::string_view line, bool durable) {
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        error_ = errno;
        return false;
    }
    std::string text;
    text.reserve(line.size() + 2);
    char last = '\n';
    if (st.st_size > 0 && ::pread(fd_, &last, 1, st.st_size - 1) != 1) last = '\n';
    if (last != '\n') text += '\n';
    text.append(line);
    text += '\n';
    // One write with O_APPEND, so lines from two writers never interleave.
    bool written = writeAll(fd_, text);
    int writeError = errno;
    if (written && durable && ::fdatasync(fd_) != 0) {
        written = false;
        writeError = errno;
    }
    if (written) return true;
    // Whatever part of the line reached the file is cut off again, unless another writer has appended
    // since (then the next line starts on a line of its own anyway).
    struct stat after {};
    if (::fstat(fd_, &after) == 0 && after.st_size > st.st_size &&
        after.st_size <= st.st_size + static_cast<off_t>(text.size()))
        ::ftruncate(fd_, st.st_size);
    error_ = writeError;
    return false;
}

bool appendLine(std::string_view name, std::string_view line, Roll roll) {
    if (roll == Roll::WhenLarge) rollOver(name);
    LineLog log(name);
    return log.append(line);
}

Json history(std::string_view name) {
    auto value = read(name);
    if (!value || !value->is_array()) return Json::array();
    for (const auto& entry : *value)
        if (!entry.is_object()) return Json::array();
    return *value;
}

void appendHistory(std::string_view name, const Json& entry, std::size_t keep) {
    // A history is an array of dictionaries; anything else would make the whole file read as empty.
    if (!entry.is_object()) return;
    Json list = history(name);
    list.push_back(entry);
    if (list.size() > keep)
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - keep));
    write(name, list);
}

// ---- settings ----

Json settings() {
    std::string file = path(kSettingsFile);
    Stamp stamp = stampOf(file);
    auto cached = settingsCache.with([&](std::optional<CacheRecord>& c) -> std::optional<Json> {
        if (c && c->stamp == stamp) return c->value;
        return std::nullopt;
    });
    if (cached) return *cached;
    // Read, unseal and check outside the lock; if two threads do this at once the later record wins.
    auto loaded = loadSettings(file);
    settingsCache.with([&](std::optional<CacheRecord>& c) {
        c = CacheRecord{stamp, loaded.first, loaded.second};
    });
    return std::move(loaded.first);
}

std::string settingsState() {
    unsigned generation = platform::generation();
    return settingsCache.with([&](const std::optional<CacheRecord>& c) {
        return c && c->stamp.generation == generation ? c->state : std::string("none");
    });
}

bool saveSettings(const Json& dict) {
    Json clean = sanitize(dict);
    auto compactText = json::compact(clean);
    if (!compactText || compactText->size() >= kSettingsLimit) return false;
    auto sealed = Integrity::seal(clean);
    if (!sealed) return false;
    bool ok = write(kSettingsFile, *sealed);
    settingsCache.with([](std::optional<CacheRecord>& c) { c.reset(); });
    return ok;
}

bool boolean(std::string_view key, bool fallback) { return json::boolean(settings(), key, fallback); }

long long integer(std::string_view key, long long fallback) {
    return json::integer(settings(), key, fallback);
}

std::string string(std::string_view key, std::string fallback) {
    return json::str(settings(), key, std::move(fallback));
}

std::vector<std::string> strings(std::string_view key) {
    std::vector<std::string> out;
    for (const auto& v : json::array(settings(), key))
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

std::vector<std::string> exclusions() {
    std::vector<std::string> out;
    for (const auto& entry : strings("excl")) {
        auto cleaned = paths::cleanPath(expandTilde(entry));
        if (cleaned) out.push_back(paths::fold(*cleaned));
    }
    return out;
}

bool isExcluded(std::string_view path) { return isExcluded(path, exclusions()); }

bool isExcluded(std::string_view path, const std::vector<std::string>& foldedExclusions) {
    auto cleaned = paths::cleanPath(path);
    std::string folded = paths::fold(cleaned ? std::string_view(*cleaned) : path);
    for (const auto& root : foldedExclusions)
        if (paths::isInside(folded, root)) return true;
    return false;
}

const std::vector<std::pair<std::string, std::string>>& knownTasks() {
    static const std::vector<std::pair<std::string, std::string>> tasks = {
        {"dns", "Flush the DNS cache"},
        {"temp", "Clear temporary files"},
        {"caches", "Clear safe app caches"},
        {"trash", "Empty Trash items older than 30 days"},
        {"snap", "Thin Time Machine local snapshots"},
        {"logs", "Clear old logs and crash reports"},
        {"scan", "Smart Scan"},
    };
    return tasks;
}

const std::vector<std::string>& menuBarStats() {
    static const std::vector<std::string> keys = {"mbFree",   "mbCpu",   "mbMem",   "mbSwap",
                                                  "mbUptime", "mbLogin", "mbGained"};
    return keys;
}

Json speedServers() {
    Json out = Json::array();
    for (const auto& entry : json::array(settings(), "speedServers"))
        if (entry.is_object()) out.push_back(entry);
    return out;
}

} // namespace larkspin::Store
