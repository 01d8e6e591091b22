/*
 * Finds macOS application bundles in the app folders and reads each bundle's Info.plist with
 * libplist into an identifier and a display name; it also reads launchd job plists. appName
 * answers from a process-wide cache that is refilled whenever generation() or the stat stamps of
 * the app folders differ from those recorded at the last fill. All file reads go through
 * readSmallFile, which bounds their size.
 */
#include "platform/mac_bundles.hpp"

#include "base/locked.hpp"
#include "base/text.hpp"
#include "platform/services.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspin::platform::mac_bundles {

namespace {

// Real Info.plist files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxInfoPlist = 4u << 20;

// ASCII case-insensitive: OR-ing 0x20 lowercases the letters, so "Safari.APP" matches. At least
// one character must come before the suffix, so ".app" alone does not match.
bool endsWithApp(std::string_view name) {
    if (name.size() <= 4)
        return false;
    std::string_view ext = name.substr(name.size() - 4);
    return ext[0] == '.' && (ext[1] | 0x20) == 'a' && (ext[2] | 0x20) == 'p' && (ext[3] | 0x20) == 'p';
}

// A missing key or a value that is not a string yields nothing, through stringOf.
std::optional<std::string> stringValue(plist_t dict, const char* key) {
    return stringOf(plist_dict_get_item(dict, key));
}

} // namespace

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes) {
    // O_NOFOLLOW refuses a final symlink, and O_NONBLOCK keeps the open from waiting on a FIFO.
    // fstat then rejects anything that is not a regular file or is larger than maxBytes.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        return std::nullopt;
    }
    // The buffer is sized from fstat. Reading stops at end of file or on a non-EINTR error, and
    // the bytes read so far are returned, so a file that shrank comes back shorter.
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    return data;
}

namespace {

// Visible names in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> listNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent* entry = ::readdir(dir)) { // NOLINT(concurrency-mt-unsafe): one stream per call
        // This also skips ".", ".." and hidden entries.
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string joined(const std::string& folder, const std::string& name) {
    std::string path = folder;
    path += '/';
    path += name;
    return path;
}

bool isDirectory(const std::string& path, bool followLink) {
    struct stat st {};
    // followLink picks stat, which judges a link's target, or lstat, which judges the link itself.
    int rc = followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    return rc == 0 && S_ISDIR(st.st_mode);
}

void addBundle(const std::string& path, std::map<std::string, std::string>& names) {
    // emplace keeps the first bundle seen for an identifier. Folders are walked in order and names
    // sorted, so a duplicate in a later folder is ignored.
    if (auto info = readBundle(path))
        names.emplace(info->bundleId, info->name);
}

// What identifies the state of the app folders: a change to any of them means apps came or went.
struct Stamp {
    // Equality compares every field, path included. A folder that cannot be stat'd stays
    // present=false with zero fields, so its appearing later still changes the stamps.
    std::string path;
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    long long seconds = 0;
    long nanoseconds = 0;
    bool operator==(const Stamp&) const = default;
};

std::vector<Stamp> stampsOf(const std::vector<std::string>& folders) {
    std::vector<Stamp> stamps;
    for (const auto& folder : folders) {
        Stamp s;
        s.path = folder;
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0) {
            s.present = true;
            s.device = st.st_dev;
            s.inode = st.st_ino;
            s.seconds = st.st_mtim.tv_sec;
            s.nanoseconds = st.st_mtim.tv_nsec;
        }
        stamps.push_back(std::move(s));
    }
    return stamps;
}

struct Cache {
    // filled stays false until the first fill. generation holds the value generation() returned
    // for that fill.
    bool filled = false;
    unsigned generation = 0;
    std::vector<Stamp> stamps;
    std::map<std::string, std::string> names;
};

Locked<Cache>& cache() {
    // A function-local static is initialised once, even when first reached from several threads.
    static Locked<Cache> c;
    return c;
}

} // namespace

std::optional<std::string> stringOf(void* node) {
    // Null nodes, non-string nodes and strings with an embedded NUL all yield nothing; the length
    // comes from libplist, not from strlen.
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text)
        return std::nullopt;
    std::string out(text, static_cast<std::size_t>(length));
    if (out.find('\0') != std::string::npos)
        return std::nullopt;
    return out;
}

std::optional<Info> parseInfoPlist(std::string_view data, std::string_view fallbackName) {
    // The size bound also keeps the uint32 cast below from truncating, since 4 MiB fits.
    if (data.empty() || data.size() > kMaxInfoPlist)
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
    if (!root)
        return std::nullopt;
    // From here on, root is freed on every return.
    std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT)
        return std::nullopt;
    auto id = stringValue(root, "CFBundleIdentifier");
    if (!id || !text::isPlainText(*id, 255))
        return std::nullopt;
    Info info{*id, {}};
    // Names are tried in order: CFBundleDisplayName, CFBundleName, then the fallback. An
    // identifier must pass isPlainText at 255 and a name at 200; if the fallback fails or is
    // empty, the bundle yields nothing.
    for (const char* key : {"CFBundleDisplayName", "CFBundleName"}) {
        auto name = stringValue(root, key);
        if (name && text::isPlainText(*name, 200)) {
            info.name = *name;
            return info;
        }
    }
    if (text::isPlainText(fallbackName, 200))
        info.name = std::string(fallbackName);
    if (info.name.empty())
        return std::nullopt;
    return info;
}

std::optional<LaunchJob> readLaunchJob(const std::string& path) {
    auto data = readSmallFile(path, kMaxInfoPlist);
    if (!data || data->empty())
        return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data->data(), static_cast<std::uint32_t>(data->size()), &root);
    if (!root)
        return std::nullopt;
    std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT)
        return std::nullopt;
    LaunchJob job;
    job.label = stringValue(root, "Label");
    // Program wins over ProgramArguments[0]. If neither is a string, program stays empty but the
    // job is still returned, with label only if present.
    if (auto program = stringValue(root, "Program")) {
        job.program = *program;
    } else {
        plist_t arguments = plist_dict_get_item(root, "ProgramArguments");
        if (arguments && plist_get_node_type(arguments) == PLIST_ARRAY && plist_array_get_size(arguments) > 0)
            if (auto first = stringOf(plist_array_get_item(arguments, 0)))
                job.program = *first;
    }
    return job;
}

std::optional<Info> readBundle(const std::string& bundlePath) {
    auto data = readSmallFile(bundlePath + "/Contents/Info.plist", kMaxInfoPlist);
    if (!data)
        return std::nullopt;
    std::string_view file = bundlePath;
    // The fallback name is the last path component without ".app", so "/Applications/Foo.app"
    // gives "Foo". With no '/', npos + 1 wraps to 0 and the whole string is used.
    file = file.substr(file.find_last_of('/') + 1);
    if (endsWithApp(file))
        file.remove_suffix(4);
    return parseInfoPlist(*data, file);
}

std::map<std::string, std::string> namesIn(const std::vector<std::string>& folders) {
    std::map<std::string, std::string> names;
    for (const auto& folder : folders) {
        for (const auto& name : listNames(folder)) {
            std::string path = joined(folder, name);
            // Top-level .app entries are followed through links. Other entries are searched one
            // level deeper, only when they are real directories, not links.
            if (endsWithApp(name)) {
                // An app may be a link to a bundle kept elsewhere; reading through it changes nothing.
                if (isDirectory(path, true))
                    addBundle(path, names);
            } else if (isDirectory(path, false)) {
                for (const auto& inner : listNames(path)) {
                    std::string innerPath = joined(path, inner);
                    if (endsWithApp(inner) && isDirectory(innerPath, true))
                        addBundle(innerPath, names);
                }
            }
        }
    }
    return names;
}

std::optional<std::string> appName(const std::string& bundleId) {
    // Folders and generation are taken before the stamps, so a change made during the read shows
    // as stale on the next call.
    auto folders = places().appFolders;
    unsigned gen = generation();
    auto stamps = stampsOf(folders);
    auto lookup = [&](const Cache& c) -> std::optional<std::string> {
        auto it = c.names.find(bundleId);
        if (it == c.names.end())
            return std::nullopt;
        return it->second;
    };
    bool fresh =
        cache().with([&](const Cache& c) { return c.filled && c.generation == gen && c.stamps == stamps; });
    if (!fresh) {
        // Read outside the lock: the folders may be slow, and the answer is the same whoever reads them.
        auto names = namesIn(folders);
        // When two threads refill at once, the last writer's names stay.
        cache().with([&](Cache& c) {
            c.filled = true;
            c.generation = gen;
            c.stamps = stamps;
            c.names = std::move(names);
        });
    }
    // The lookup runs under the lock again and returns a copy, so a concurrent refill cannot
    // change it afterwards.
    return cache().with(lookup);
}

} // namespace larkspin::platform::mac_bundles
