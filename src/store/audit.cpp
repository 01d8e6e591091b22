// Audit files: plain text or CSV reports in a folder the user chooses. Only names of our own pattern are
// ever written, listed, read or deleted, so the page can reach nothing else in that folder.
#include "base/clock.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"
#include "platform/services.hpp"
#include "platform/trash.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspin::Store {

namespace {

constexpr std::size_t kMaxAuditBytes = 4'000'000; // texts this large or larger are not written
constexpr std::size_t kMaxReadBytes = 200'000;
constexpr std::size_t kMaxLabel = 40;
constexpr double kSecondsPerMonth = 30.4 * 86'400;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLabelChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == ' ';
}

std::string defaultAuditFolder() { return "~/Documents/Larkspin Audits"; }

// Every name in the folder; none when it cannot be listed.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
}

bool existsNoFollow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A read cut at the limit may end inside a multi-byte character; that tail is dropped rather than
// shown as a replacement character, since the rest of the character simply was not read.
std::string_view dropCutCharacter(std::string_view bytes) {
    std::size_t n = bytes.size();
    std::size_t lead = n;
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) != 0x80) {
            lead = n - back;
            break;
        }
    }
    if (lead == n) return bytes;
    auto c = static_cast<unsigned char>(bytes[lead]);
    std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (need > n - lead) return bytes.substr(0, lead);
    return bytes;
}

} // namespace

bool matchesAuditPattern(std::string_view name) {
    // "yyyy-MM-dd HH.mm " (17 characters), a label of letters, digits and blanks, then ".txt" or ".csv".
    // The whole name must match: nothing may follow the extension, not even a line break.
    constexpr std::string_view shape = "dddd-dd-dd dd.dd ";
    if (name.size() < shape.size() + 1 + 4) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? !isDigit(name[i]) : name[i] != shape[i]) return false;
    }
    std::string_view ext = name.substr(name.size() - 4);
    if (ext != ".txt" && ext != ".csv") return false;
    std::string_view label = name.substr(shape.size(), name.size() - shape.size() - 4);
    return !label.empty() && std::all_of(label.begin(), label.end(), isLabelChar);
}

std::optional<std::string> auditFolder() {
    std::string setting = Store::string("auditFolder", defaultAuditFolder());
    const std::string& home = platform::places().home;
    if (!setting.empty() && setting.front() == '~') setting = home + setting.substr(1);
    auto cleaned = paths::cleanPath(setting);
    if (!cleaned) return std::nullopt;
    std::string foldedHome = paths::fold(home);
    std::string folded = paths::fold(*cleaned);
    // Only a folder below the home folder, never the Library folder where the program and the system
    // keep their own files, and never reached through a link that could point somewhere else.
    if (folded.size() <= foldedHome.size() + 1 || folded.compare(0, foldedHome.size(), foldedHome) != 0 ||
        folded[foldedHome.size()] != '/')
        return std::nullopt;
    if (paths::isInside(folded, foldedHome + "/library")) return std::nullopt;
    // The program's own data folder (on Linux it is not inside Library): pruning there could remove
    // its logs and settings.
    if (paths::isInside(folded, paths::fold(dir()))) return std::nullopt;
    if (platform::hasLinkInParents(*cleaned + "/x")) return std::nullopt;
    return cleaned;
}

std::optional<std::string> writeAudit(std::string_view kind, std::string_view text, bool csv) {
    auto folder = auditFolder();
    if (!folder) return std::nullopt;
    if (text.size() >= kMaxAuditBytes) return std::nullopt;

    std::string label;
    for (char c : kind)
        if (isLabelChar(c)) label += c;
    if (label.size() > kMaxLabel) label.resize(kMaxLabel);
    // A kind with no letter, digit or blank would give a name outside our own pattern: a file the
    // program could never list, read or prune again. Such a file is not written.
    if (label.empty()) return std::nullopt;

    struct stat st {};
    if (::stat(folder->c_str(), &st) != 0) {
        Store::ensure(*folder);
        if (::stat(folder->c_str(), &st) != 0) return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;

    const std::string ext = csv ? "csv" : "txt";
    // The first free name of "stamp label", "stamp label 2", … is taken. The write itself never replaces
    // a file, so an audit written by another Larkspin in the same minute is never lost; the next number
    // is tried instead.
    const std::string stamp = text::stampText(clock::now());
    for (long n = 1; n < 10000; ++n) {
        std::string name = stamp + " " + label + (n == 1 ? "" : " " + std::to_string(n)) + "." + ext;
        // Every file written here must be one this program can find again (a clock set before the year
        // 1000 would not give a four-digit year).
        if (!matchesAuditPattern(name)) return std::nullopt;
        std::string full = *folder + "/" + name;
        if (existsNoFollow(full)) continue;
        auto outcome = Store::writeNewData(full, text);
        if (outcome == Store::WriteOutcome::Exists) continue;
        if (outcome == Store::WriteOutcome::Failed) return std::nullopt;
        pruneAudits(*folder);
        return full;
    }
    return std::nullopt;
}

void pruneAudits(const std::string& folder) {
    long long keep = std::max(Store::integer("auditKeep", 12), 1LL);
    auto cutoff = clock::now() - std::chrono::duration_cast<clock::WallTime::duration>(
                                     std::chrono::duration<double>(static_cast<double>(keep) * kSecondsPerMonth));
    for (const auto& name : namesIn(folder)) {
        if (!matchesAuditPattern(name)) continue;
        auto day = text::parseDay(std::string_view(name).substr(0, 10));
        if (!day || *day >= cutoff) continue;
        // Into the Trash, not deleted: the audit folder can be any folder of the user's, and a file of
        // their own may carry a name of this shape. One that cannot move now is tried again next time.
        (void)platform::moveToTrash(platform::places(), folder + "/" + name);
    }
}

Json listAudits() {
    Json list = Json::array();
    auto folder = auditFolder();
    if (!folder) return list;
    std::vector<std::string> names;
    for (auto& name : namesIn(*folder))
        if (matchesAuditPattern(name)) names.push_back(std::move(name));
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const auto& name : names) list.push_back(Json{{"name", name}, {"path", *folder + "/" + name}});
    return list;
}

std::optional<std::string> isAuditFile(std::string_view name) {
    if (!matchesAuditPattern(name)) return std::nullopt;
    auto folder = auditFolder();
    if (!folder) return std::nullopt;
    struct stat st {};
    if (::stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    std::string full = *folder + "/" + std::string(name);
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return full;
}

std::optional<std::string> readAudit(std::string_view name) {
    if (!matchesAuditPattern(name)) return std::nullopt;
    auto folder = auditFolder();
    if (!folder) return std::nullopt;
    std::string full = *folder + "/" + std::string(name);
    // O_NONBLOCK: opening a named pipe that carries an audit name must not wait for a writer; the
    // descriptor is refused below anyway, since only regular files are read.
    int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes(kMaxReadBytes, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    bool cut = got == kMaxReadBytes && st.st_size > static_cast<off_t>(kMaxReadBytes);
    std::string_view shown = cut ? dropCutCharacter(bytes) : std::string_view(bytes);
    // Bytes that are not UTF-8 (a file edited by another program) are shown as replacement characters
    // instead of hiding the whole report.
    return text::repairUtf8(shown);
}

} // namespace larkspin::Store
