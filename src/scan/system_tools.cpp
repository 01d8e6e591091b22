#include "scan/system_tools.hpp"

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/queue.hpp"
#include "platform/moves.hpp"
#include "platform/services.hpp"
#include "platform/trash.hpp"
#include "scan/drives.hpp"
#include "scan/guard.hpp"
#include "store/integrity.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <initializer_list>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspin::SystemTools {

namespace {

constexpr std::string_view logName = "trash.log";
constexpr std::string_view finderWord = "finder";
constexpr std::string_view putBackWord = "putback";
constexpr std::string_view intentWord = "moving";
constexpr std::size_t fieldLimit = 4096;
constexpr std::size_t finderPathLimit = 4000;

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string parentOf(std::string_view path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string lastComponent(std::string_view path) {
    auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Strictly below root.
bool isBelow(std::string_view path, std::string_view root) {
    return !root.empty() && path.size() > root.size() && path.substr(0, root.size()) == root &&
           path[root.size()] == '/';
}

// Something is there, link or not.
bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The platform's no-permission errors: not allowed to read, not allowed to write.
bool isPermissionError(int error) { return error == EACCES || error == EPERM; }

bool isLinux() { return platform::places().profile == platform::Profile::Linux; }

bool isUserTrash(const std::string& path) { return path == platform::places().trashDir; }

bool isTrashFolder(const std::string& path) { return isUserTrash(path) || Drives::isDriveTrash(path); }

Json failure(const std::string& path, std::string_view error) {
    return Json{{"path", path}, {"error", std::string(error)}};
}

// ----- emptying a Trash folder

// Closes a descriptor when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_;
};

// The names in an open folder, without "." and "..", sorted; nothing when it cannot be listed (errno
// tells why). The folder is read through a descriptor of its own, so dirFd stays usable.
std::optional<std::vector<std::string>> listNames(int dirFd) {
    int copy = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return std::nullopt;
    DIR* dir = fdopendir(copy);
    if (!dir) {
        int error = errno;
        close(copy);
        errno = error;
        return std::nullopt;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    int error = errno;
    closedir(dir);
    if (error != 0) {
        errno = error;
        return std::nullopt;
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Removes name inside the open folder and, for a folder, everything below it, never following a link.
// Each folder is entered through a descriptor opened without following links, so a folder swapped for a
// link on the way cannot lead the removal anywhere else. Answers 0, or the errno of what stayed.
int removeTree(int dirFd, const std::string& name) {
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(st.st_mode)) return unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    Fd folder(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.ok()) return errno;
    int first = 0;
    if (auto names = listNames(folder.get())) {
        for (const auto& child : *names)
            if (int rc = removeTree(folder.get(), child); rc != 0 && first == 0) first = rc;
    } else {
        first = errno;
    }
    if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) return 0;
    return first != 0 ? first : errno;
}

// What stands for the Mac's user-immutable and user-append flags on Linux: the immutable and
// append-only attributes can only be changed with root's rights, so what an ordinary user can undo is a
// missing write permission. Gives the user back write permission on the entry and, inside a folder, on
// everything the user owns (folders also get read and search, so they can be listed and emptied).
void restoreWrite(int dirFd, const std::string& name) {
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) return;
    bool folder = S_ISDIR(st.st_mode);
    if (st.st_uid == getuid()) {
        mode_t wanted = st.st_mode | (folder ? S_IRWXU : S_IWUSR);
        if (wanted != st.st_mode) fchmodat(dirFd, name.c_str(), wanted & 07777, AT_SYMLINK_NOFOLLOW);
    }
    if (!folder) return;
    Fd inner(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.ok()) return;
    if (auto names = listNames(inner.get()))
        for (const auto& child : *names) restoreWrite(inner.get(), child);
}

// The folder is still the directory that was checked at the start.
bool sameFolder(const std::string& path, const struct stat& before) {
    struct stat now {};
    return lstat(path.c_str(), &now) == 0 && S_ISDIR(now.st_mode) && now.st_dev == before.st_dev &&
           now.st_ino == before.st_ino;
}

std::string stayedMessage(const std::vector<std::string>& stayed, std::size_t total) {
    std::string out = std::to_string(stayed.size()) + " of " + std::to_string(total) + " item" +
                      (total == 1 ? "" : "s") + " stayed in the Trash (";
    for (std::size_t i = 0; i < stayed.size() && i < 3; ++i) out += (i ? ", " : "") + stayed[i];
    if (stayed.size() > 3) out += " and " + std::to_string(stayed.size() - 3) + " more";
    out += "). They are in use, or locked by macOS. Quit the apps using them and try again, or empty the "
           "Trash from the Dock.";
    return out;
}

// linux profile: the info/ folder beside a freedesktop Trash's files/ folder, opened through the open
// files/ folder so that it is the real neighbour; -1 elsewhere or when it is not a folder of the user's.
int openInfoFolder(int filesFd, const std::string& folder) {
    if (!isLinux() || lastComponent(folder) != "files") return -1;
    int fd = openat(filesFd, "../info", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != getuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

// Removes the .trashinfo of every item that is no longer in files/: the entries just emptied and any
// left from before, which the desktop would otherwise list as ghosts.
void removeStaleInfo(int filesFd, int infoFd) {
    constexpr std::string_view suffix = ".trashinfo";
    auto names = listNames(infoFd);
    if (!names) return;
    for (const auto& name : *names) {
        if (!endsWith(name, suffix) || name.size() == suffix.size()) continue;
        std::string item = name.substr(0, name.size() - suffix.size());
        struct stat st {};
        if (fstatat(filesFd, item.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            continue;
        // A trashing program writes the record first and moves the item in a moment later; a record
        // written in the last minute may be one of those and is left for next time.
        struct stat record {};
        if (fstatat(infoFd, name.c_str(), &record, AT_SYMLINK_NOFOLLOW) == 0 && record.st_mtime > time(nullptr) - 60)
            continue;
        unlinkat(infoFd, name.c_str(), 0);
    }
}

// Empties one Trash folder; nothing when it is empty afterwards, else the sentence that says why not.
std::optional<std::string> emptyTrashFolder(const std::string& folder, const Found& found) {
    if (!found.has(folder)) return std::string(notScannedMessage);
    struct stat before {};
    if (lstat(folder.c_str(), &before) != 0 || !S_ISDIR(before.st_mode) || before.st_uid != getuid())
        return std::string(unusualTrashMessage);

    Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::optional<std::vector<std::string>> names;
    int listError = 0;
    if (dir.ok()) {
        struct stat opened {};
        if (fstat(dir.get(), &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)
            return std::string(unusualTrashMessage);
        names = listNames(dir.get());
        if (!names) listError = errno;
    } else {
        listError = errno;
    }
    if (!names) {
        if (!isPermissionError(listError)) return std::string(unusualTrashMessage);
        FinderAnswer answer = finderEmptyTrash();
        if (answer.ok) return std::nullopt;
        return std::string(cannotSeeTrashMessage) + (answer.cancelled ? std::string(promptCancelledText) : "");
    }

    Fd info(openInfoFolder(dir.get(), folder));
    std::size_t total = 0;
    std::vector<std::string> stayed;
    for (const auto& name : *names) {
        bool counted = name != ".DS_Store";
        if (counted) ++total;
        if (!sameFolder(folder, before)) return std::string(trashChangedMessage);
        int rc = removeTree(dir.get(), name);
        if (rc != 0) {
            restoreWrite(dir.get(), name);
            rc = removeTree(dir.get(), name);
        }
        if (rc != 0) {
            if (counted) stayed.push_back(name);
        } else if (info.ok()) {
            unlinkat(info.get(), (name + ".trashinfo").c_str(), 0);
        }
    }
    if (info.ok()) removeStaleInfo(dir.get(), info.get());
    if (stayed.empty()) return std::nullopt;
    return stayedMessage(stayed, total);
}

// ----- putting back

enum class Outcome { Restored, Gone, Taken, Failed };

// The folders whose entries are this user's trashed items: the user's Trash and this user's Trash on
// each connected drive.
std::vector<std::string> trashFolders() {
    const auto& places = platform::places();
    std::vector<std::string> folders{places.trashDir};
    for (const auto& drive : Drives::connected()) {
        folders.push_back(Drives::trashFolder(drive));
        // A drive with a shared sticky .Trash folder keeps this user's items in .Trash/$uid instead.
        if (places.profile == platform::Profile::Linux)
            folders.push_back(drive.path + "/.Trash/" + std::to_string(getuid()) + "/files");
    }
    return folders;
}

// Inside the user's Trash, or inside this user's Trash on a connected drive.
bool isInTrash(const std::string& path) {
    const auto folders = trashFolders();
    return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return isBelow(path, f); });
}

// Creates the folder and every missing folder above it, never through a link; false when something on
// the way is not a folder (a link included) or cannot be made.
bool makeFolders(const std::string& folder) { return static_cast<bool>(platform::makeFolders(folder)); }

// The folder the source goes back into may be created only in the home folder, in the user's own
// temporary area (the cleaner takes temporary files and caches from there, so their clean must be
// undoable too), or on a writable drive.
bool mayRecreate(const std::string& source, const std::string& parent) {
    const auto& places = platform::places();
    if (Guard::isInside(parent, places.home)) return true;
    if (!places.tempArea.empty() && Guard::isInside(parent, places.tempArea)) return true;
    // The drive is asked about the item itself: an item that lay at the drive's root has the root as its
    // parent, and the root alone does not count as lying on the drive.
    auto drive = Drives::writableDrive(source);
    return drive && Guard::isInside(parent, drive->path);
}

// linux profile: the .trashinfo that described an item now put back, so the desktop's Trash does not
// list a ghost.
void forgetTrashInfo(const std::string& trashed) {
    std::string files = parentOf(trashed);
    if (!isLinux() || lastComponent(files) != "files") return;
    std::string info = parentOf(files) + "/info/" + lastComponent(trashed) + ".trashinfo";
    struct stat st {};
    // Removed relative to the info folder held open, so a folder swapped for a link meanwhile is not
    // removed through.
    auto folder = platform::openFolder(parentOf(info));
    std::string name = lastComponent(info);
    if (!folder || fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    unlinkat(folder.fd(), name.c_str(), 0);
}

std::optional<std::string> readWhole(const std::string& path);

// linux profile: false when the Trash's own record of the item now at `trashed` names another place
// than `source`. That happens when the Trash was emptied elsewhere and a different item, deleted later
// from another folder, took the same name: putting it "back" would move a stranger's file. Without a
// record, or one that cannot be read, nothing is known and the answer is true.
bool trashRecordMatches(const std::string& source, const std::string& trashed) {
    std::string files = parentOf(trashed);
    if (!isLinux() || lastComponent(files) != "files") return true;
    std::string info = parentOf(files) + "/info/" + lastComponent(trashed) + ".trashinfo";
    struct stat st {};
    if (Guard::hasLinkInParents(info) || lstat(info.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536)
        return true;
    auto text = readWhole(info);
    if (!text) return true;
    std::optional<std::string> recorded;
    for (std::size_t start = 0; start < text->size();) {
        std::size_t end = text->find('\n', start);
        std::string_view line = std::string_view(*text).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.starts_with("Path=")) {
            recorded = platform::percentDecodePath(line.substr(5));
            break;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!recorded || recorded->empty()) return true;
    if (recorded->front() != '/') // a drive's Trash records the place relative to the drive's top
        return source.size() > recorded->size() && source.ends_with(*recorded) &&
               source[source.size() - recorded->size() - 1] == '/';
    if (*recorded == source) return true;
    // The record holds the folder with its links resolved; the log holds the path as it was cleaned.
    char real[PATH_MAX];
    return realpath(parentOf(source).c_str(), real) && (std::string(real) == "/" ? "" : std::string(real)) + "/" +
                                                           lastComponent(source) == *recorded;
}

Outcome putOneBack(const std::string& source, const std::string& trashed) {
    auto cleanSource = Guard::cleanPath(source), cleanTrashed = Guard::cleanPath(trashed);
    if (!cleanSource || *cleanSource != source || !cleanTrashed || *cleanTrashed != trashed) return Outcome::Failed;
    if (!isInTrash(trashed)) return Outcome::Failed;
    if (Guard::hasLinkInParents(source) || Guard::hasLinkInParents(trashed)) return Outcome::Failed;
    // Both looked up without following a link: through a folder swapped for one, a stranger's file
    // would make ours look taken, or a missing one make ours look gone, and neither is tried again.
    auto stillThere = platform::entryExists(trashed), taken = platform::entryExists(source);
    if (!stillThere || !taken) return Outcome::Failed;
    if (!*stillThere) return Outcome::Gone;
    // The Trash folder the move will be held to, found without following a link.
    auto inTrash = platform::folderId(parentOf(trashed));
    if (!inTrash) return Outcome::Failed;
    if (*taken) return Outcome::Taken;
    std::string parent = parentOf(source);
    if (!mayRecreate(source, parent)) return Outcome::Failed;
    if (!trashRecordMatches(source, trashed)) return Outcome::Gone; // not ours: ours is gone from the Trash
    if (!makeFolders(parent)) return Outcome::Failed;
    // Folders made just now must not have let a link onto the way; the folder found now is the one the
    // item must go into.
    auto into = platform::folderId(parent);
    if (!into) return Outcome::Failed;
    int rc = platform::moveItem(trashed, source, {inTrash, into});
    if (rc == EEXIST) return Outcome::Taken;
    if (rc != 0) return Outcome::Failed;
    forgetTrashInfo(trashed);
    return Outcome::Restored;
}

bool isMarker(const Row& row) { return row[2] == putBackWord && row[3] == putBackWord; }

std::optional<std::string> readWhole(const std::string& path) {
    // Not blocking, and only a plain file: a pipe put in a log's place must not hang the reader.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return data;
}

// One row of the log. An intent row is written, and brought to the disk, before an item moves: it
// names the item by its device and inode numbers, which a move within a file system keeps, so the item
// can be found in the Trash even when the process died before the row saying where it went.
struct Entry {
    Row row; // batch, time, source, destination (an intent row: its identity text)
    bool intent = false;
    dev_t device = 0;
    ino_t inode = 0;
};

std::string identityText(const struct stat& st) {
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

bool parseIdentity(std::string_view text, dev_t& device, ino_t& inode) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long d = 0, i = 0;
    auto first = std::from_chars(text.data(), text.data() + colon, d);
    auto second = std::from_chars(text.data() + colon + 1, text.data() + text.size(), i);
    if (first.ec != std::errc() || first.ptr != text.data() + colon || second.ec != std::errc() ||
        second.ptr != text.data() + text.size())
        return false;
    device = static_cast<dev_t>(d);
    inode = static_cast<ino_t>(i);
    return true;
}

// Move and marker rows have five fields (the seal over the first four); intent rows six: batch, time,
// source, identity, "moving", and the seal over the first five. A reader that knows only five-field
// rows passes intent rows over as it does any row it cannot verify.
void collectEntries(std::string_view text, std::vector<Entry>& entries) {
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::vector<std::string_view> fields;
        std::size_t start = 0;
        for (;;) {
            auto tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
            if (tab == std::string_view::npos) break;
            start = tab + 1;
        }
        Entry entry;
        if (fields.size() == 6) {
            if (fields[4] != intentWord || !parseIdentity(fields[3], entry.device, entry.inode)) continue;
            entry.intent = true;
        } else if (fields.size() != 5) {
            continue;
        }
        std::string_view sealed = line.substr(0, line.size() - fields.back().size() - 1);
        if (!Integrity::verify(sealed, fields.back())) continue;
        entry.row = Row{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]),
                        std::string(fields[3])};
        entries.push_back(std::move(entry));
    }
}

std::vector<Entry> journal() {
    std::vector<Entry> entries;
    // The log rolls over to ".old" when it grows large; the rolled-over part is older, so it comes
    // first, and a clean split across the two files is still read whole.
    for (const char* suffix : {".old", ""})
        if (auto text = readWhole(Store::path(std::string(logName) + suffix))) collectEntries(*text, entries);
    return entries;
}

// Whether name is what moving an item called base into the Trash could have named it.
bool isTrashNameOf(const std::string& name, const std::string& base) {
    for (int attempt = 1; attempt <= 10'000; ++attempt) {
        std::string candidate = platform::trashName(base, attempt);
        if (candidate == name) return true;
        // Later attempts only add digits; once the number is longer than the name, none can match.
        if (candidate.size() > name.size() + 6) break;
    }
    return false;
}

// Where an item whose move was announced but never confirmed lies in the Trash: the entry with its
// device and inode numbers and a name its move could have given it (on Linux the Trash's own record
// must also name its old place). Nothing when it is not in any Trash: it never left, or it came back.
std::optional<std::string> findInTrash(const std::string& source, dev_t device, ino_t inode) {
    const std::string base = lastComponent(source);
    for (const auto& folder : trashFolders()) {
        struct stat st {};
        if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != device) continue;
        Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.ok()) continue;
        auto names = listNames(dir.get());
        if (!names) continue;
        for (const auto& name : *names) {
            struct stat entry {};
            if (fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (entry.st_dev != device || entry.st_ino != inode || !isTrashNameOf(name, base)) continue;
            std::string place = folder + "/" + name;
            if (trashRecordMatches(source, place)) return place;
        }
    }
    return std::nullopt;
}

// The items of one clean in the order they moved: each source with where it lies in the Trash ("finder"
// when the file manager moved it). An item with an intent row and no row of where it went is looked for
// in the Trash by its identity; one not found there never left its place and is no item of the clean.
std::vector<std::pair<std::string, std::string>> itemsOf(const std::vector<Entry>& entries,
                                                         const std::string& batch) {
    std::set<std::string> confirmed;
    for (const auto& e : entries)
        if (!e.intent && e.row[0] == batch) confirmed.insert(e.row[2]);
    std::vector<std::pair<std::string, std::string>> items;
    std::set<std::string> pending;
    for (const auto& e : entries) {
        if (e.row[0] != batch || isMarker(e.row)) continue;
        if (!e.intent) {
            items.emplace_back(e.row[2], e.row[3]);
            continue;
        }
        const std::string& source = e.row[2];
        if (confirmed.count(source) || !pending.insert(source).second || exists(source)) continue;
        if (auto place = findInTrash(source, e.device, e.inode)) items.emplace_back(source, *place);
    }
    return items;
}

// A sealed row of tab-separated fields; nothing when a field is not plain text or no seal can be made.
std::optional<std::string> sealedRow(std::initializer_list<std::string_view> fields) {
    std::string row;
    for (auto field : fields) {
        if (!Guard::isPlainText(field, fieldLimit)) return std::nullopt;
        if (!row.empty()) row += '\t';
        row += field;
    }
    auto mac = Integrity::mac(row);
    if (!mac) return std::nullopt;
    return row + "\t" + *mac;
}

std::string secondsNow() {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count());
}

bool isFullDisk(int error) { return error == ENOSPC || error == EDQUOT; }

} // namespace

bool isBatchId(std::string_view text) {
    if (text.size() < 6 || text.size() > 16) return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

std::string logUnusableMessage(const std::string& log, std::string_view reason) {
    return "Larkspin can't write to its trash log " + log + " (" + std::string(reason) +
           "), so it can't record this clean for Put Back. Nothing was moved. Move that file out of the way, "
           "then try again.";
}

namespace {
std::string advice(bool diskFull) {
    return diskFull ? " Free some space on that disk, then try again." : " Try again later.";
}
} // namespace

std::string leftInPlaceMessage(std::string_view reason, bool diskFull) {
    return "Larkspin couldn't record this move for Put Back (" + std::string(reason) +
           "), so it left the item in place and stopped the clean." + advice(diskFull);
}

std::string takenBackMessage(std::string_view reason, bool diskFull) {
    return "Larkspin couldn't record this move for Put Back (" + std::string(reason) +
           "), so it moved the item back to where it was and stopped the clean." + advice(diskFull);
}

std::string stoppedMessage(std::string_view reason, bool diskFull) {
    return "Not cleaned: Larkspin stopped the clean because it couldn't record its moves for Put Back (" +
           std::string(reason) + ")." + advice(diskFull);
}

Json trash(const std::vector<std::string>& paths, bool fresh, const std::string& batch, const Found& found) {
    Json moved = Json::array(), failed = Json::array();
    auto answer = [&] { return Json{{"moved", moved}, {"failed", failed}}; };
    const std::string batchId = isBatchId(batch) ? batch : std::string();

    std::vector<bool> trashFolder(paths.size());
    bool needsFresh = false;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        trashFolder[i] = isTrashFolder(paths[i]);
        needsFresh = needsFresh || trashFolder[i] || endsWith(paths[i], ".app");
    }
    if (needsFresh && !fresh) {
        for (const auto& path : paths) failed.push_back(failure(path, freshApprovalMessage));
        return answer();
    }

    // The log rolls over before a clean, never during one: a clean of many thousand items would
    // otherwise push its own first rows out of both files, and Put Back would miss them.
    Store::rollOver(logName);

    // Why nothing more may move. Without the key no row can be sealed, and put back ignores unsealed
    // rows; without a valid batch id no row could be found again; a log that cannot be opened (a link, a folder, no permission) would take no rows at all.
    // Both are asked just before the first move. A row that fails later (a full disk) stops the clean
    // there.
    std::optional<std::string> stop;
    std::optional<Store::LineLog> log;
    bool prepared = false;
    auto prepare = [&] {
        if (prepared) return;
        prepared = true;
        if (!Integrity::key()) {
            stop = std::string(noKeyMessage);
        } else if (batchId.empty()) {
            // Rows are found by their clean's id; without one they could never be put back.
            stop = std::string(noBatchMessage);
        } else {
            log.emplace(logName);
            if (!log->ok()) stop = logUnusableMessage(Store::path(logName), log->reason());
        }
    };
    auto logFailed = [&] {
        stop = stoppedMessage(log->reason(), isFullDisk(log->error()));
        return std::pair<std::string, bool>(log->reason(), isFullDisk(log->error()));
    };
    // The intent row, on the disk before the item moves.
    auto announce = [&](const std::string& path, const struct stat& st) {
        auto row = sealedRow({batchId, secondsNow(), path, identityText(st), intentWord});
        return row && log->append(*row, true);
    };
    auto record = [&](const std::string& path, const std::string& destination) {
        auto row = sealedRow({batchId, secondsNow(), path, destination});
        return row && log->append(*row);
    };
    auto gone = [&](const std::string& path) {
        moved.push_back(path);
        found.forget({path});
    };

    // Trash folders are emptied first: items moved by this same clean land in a Trash, and emptying it
    // after them would delete for good what the reply and the log offer to put back.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!trashFolder[i]) continue;
        if (auto error = emptyTrashFolder(paths[i], found))
            failed.push_back(failure(paths[i], *error));
        else
            moved.push_back(paths[i]);
    }

    std::vector<std::string> forFinder;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        if (trashFolder[i]) continue;
        if (!found.has(path)) {
            failed.push_back(failure(path, notScannedMessage));
            continue;
        }
        auto check = Guard::checkRemovable(path);
        if (!check.path) {
            failed.push_back(failure(path, check.reason.empty() ? std::string(refusedMessage) : check.reason));
            continue;
        }
        if (Store::isExcluded(path)) {
            failed.push_back(failure(path, excludedMessage));
            continue;
        }
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            failed.push_back(failure(path, goneMessage));
            continue;
        }
        prepare();
        if (stop) {
            failed.push_back(failure(path, *stop));
            continue;
        }
        if (log) {
            // A move that could not be recorded could not be put back, so it does not happen.
            if (!Guard::isPlainText(path, fieldLimit)) {
                failed.push_back(failure(path, unusualNameMessage));
                continue;
            }
            if (!announce(path, st)) {
                auto [reason, full] = logFailed();
                failed.push_back(failure(path, leftInPlaceMessage(reason, full)));
                continue;
            }
        }
        int error = 0;
        auto result = Guard::trash(path, &error, check.folder);
        if (result) {
            if (!log || record(path, result.value())) {
                gone(path);
                continue;
            }
            auto [reason, full] = logFailed();
            // Taken back, so the clean leaves nothing moved that its log does not show. If even that
            // fails, the intent row still finds the item in the Trash for Put Back.
            if (platform::moveItem(result.value(), path, {std::nullopt, check.folder}) == 0) {
                forgetTrashInfo(result.value());
                failed.push_back(failure(path, takenBackMessage(reason, full)));
            } else {
                gone(path);
            }
        } else if (isPermissionError(error) && Guard::adminMoveAllowed(path)) {
            forFinder.push_back(path);
        } else if (isPermissionError(error) && endsWith(path, ".app")) {
            failed.push_back(failure(path, appManagementMessage));
        } else {
            failed.push_back(failure(path, result.message()));
        }
    }

    std::vector<std::string> send;
    for (const auto& path : forFinder) {
        bool safe = Guard::checkRemovable(path).path && !Guard::hasLinkInParents(path) &&
                    Guard::adminMoveAllowed(path);
        struct stat st {};
        if (!safe) {
            failed.push_back(failure(path, refusedForSafetyMessage));
        } else if (stop) {
            failed.push_back(failure(path, *stop));
        } else if (lstat(path.c_str(), &st) != 0) {
            failed.push_back(failure(path, goneMessage));
        } else if (log && !announce(path, st)) {
            auto [reason, full] = logFailed();
            failed.push_back(failure(path, leftInPlaceMessage(reason, full)));
        } else {
            send.push_back(path);
        }
    }
    if (!send.empty()) {
        FinderAnswer finder = finderTrash(send);
        for (const auto& path : send) {
            if (!exists(path)) {
                // Where Finder put it is unknown, so it cannot be taken back; when this row cannot be
                // written the intent row still lets Put Back find it.
                if (log && !record(path, std::string(finderWord))) logFailed();
                gone(path);
            } else if (finder.cancelled) {
                failed.push_back(failure(path, cancelledMessage));
            } else {
                failed.push_back(failure(path, finder.message.empty() ? finderFailedMessage : finder.message));
            }
        }
    }
    return answer();
}

std::string finderDeleteScript(const std::vector<std::string>& paths) {
    std::string script = "tell application \"Finder\" to delete {";
    for (std::size_t i = 0; i < paths.size(); ++i) script += (i ? ", " : "") + ("POSIX file " + Guard::asQuote(paths[i]));
    return script + "}";
}

FinderAnswer finderTrash(const std::vector<std::string>& paths) {
    FinderAnswer answer;
    for (const auto& path : paths)
        if (!Guard::isPlainText(path, finderPathLimit)) {
            answer.message = unusualNameMessage;
            return answer;
        }
    auto scripts = platform::services().scripts;
    if (isLinux() || !scripts) {
        answer.message = noFinderMessage;
        return answer;
    }
    platform::ScriptHost::Outcome outcome;
    MainThread::sync([&] { outcome = scripts->finderTrash(paths); });
    switch (outcome.kind) {
    case platform::ScriptHost::Outcome::Kind::Ok:
        answer.ok = true;
        answer.partial = std::any_of(paths.begin(), paths.end(), exists);
        if (answer.partial) answer.message = finderFailedMessage;
        break;
    case platform::ScriptHost::Outcome::Kind::Cancelled:
        answer.cancelled = true;
        answer.message = cancelledMessage;
        break;
    case platform::ScriptHost::Outcome::Kind::Failed:
        answer.message = outcome.message.empty() ? std::string(finderFailedMessage) : outcome.message;
        break;
    }
    return answer;
}

FinderAnswer finderEmptyTrash() {
    FinderAnswer answer;
    auto scripts = platform::services().scripts;
    if (isLinux() || !scripts) {
        answer.message = noFinderMessage;
        return answer;
    }
    platform::ScriptHost::Outcome outcome;
    MainThread::sync([&] { outcome = scripts->finderEmptyTrash(); });
    answer.ok = outcome.kind == platform::ScriptHost::Outcome::Kind::Ok;
    answer.cancelled = outcome.kind == platform::ScriptHost::Outcome::Kind::Cancelled;
    answer.message = outcome.message;
    return answer;
}

bool logTrash(const std::string& batch, const std::string& source, const std::string& destination) {
    for (const std::string* field : {&batch, &source, &destination})
        if (!Guard::isPlainText(*field, fieldLimit)) return false;
    std::string row = batch + "\t" + secondsNow() + "\t" + source + "\t" + destination;
    // Without a key the row is still written, unsealed; reading ignores it like any unsealed row.
    if (auto mac = Integrity::mac(row)) row += "\t" + *mac;
    return Store::appendLine(logName, row, Store::Roll::Never);
}

std::vector<Row> trashRows() {
    std::vector<Row> rows;
    for (auto& entry : journal())
        if (!entry.intent) rows.push_back(std::move(entry.row));
    return rows;
}

Json lastClean() {
    auto entries = journal();
    std::set<std::string> closed;
    for (const auto& e : entries)
        if (!e.intent && isMarker(e.row)) closed.insert(e.row[0]);
    // The latest clean with at least one item: a clean whose every move failed left only intent rows.
    std::set<std::string> tried;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const std::string& batch = it->row[0];
        if (closed.count(batch) || !tried.insert(batch).second) continue;
        auto items = itemsOf(entries, batch);
        if (items.empty()) continue;
        long long waiting = 0;
        for (const auto& [source, trashed] : items)
            if (trashed != finderWord && exists(trashed) && trashRecordMatches(source, trashed)) ++waiting;
        long long when = 0;
        const std::string& time = it->row[1];
        std::from_chars(time.data(), time.data() + time.size(), when);
        return Json{{"batch", batch},
                    {"when", static_cast<double>(when)},
                    {"count", static_cast<long long>(items.size())},
                    {"waiting", waiting}};
    }
    return Json::object();
}

Json putBack(const std::string& batch) {
    auto note = [](std::string_view text) { return Json{{"restored", 0}, {"note", std::string(text)}}; };
    if (!isBatchId(batch)) return note(nothingToPutBackNote);
    auto entries = journal();
    for (const auto& e : entries)
        if (!e.intent && e.row[0] == batch && isMarker(e.row)) return note(alreadyPutBackNote);
    auto items = itemsOf(entries, batch);
    if (items.empty()) return note(nothingToPutBackNote);
    if (std::all_of(items.begin(), items.end(), [](const auto& item) { return item.second == finderWord; }))
        return note(finderOnlyNote);
    // The marker that closes the clean must be writable before anything moves back; otherwise the same
    // clean would stay open and a later Put Back could bring back an item deleted again meanwhile.
    Store::LineLog log(logName);
    if (!log.ok())
        return note("Larkspin can't write to its trash log " + Store::path(logName) + " (" + log.reason() +
                    "), so it can't record the put back. Nothing was put back. Move that file out of the way, "
                    "then try again.");

    long long restored = 0, gone = 0, taken = 0, manual = 0, failed = 0;
    std::vector<const std::pair<std::string, std::string>*> again;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (it->second == finderWord) {
            ++manual;
            continue;
        }
        switch (putOneBack(it->first, it->second)) {
        case Outcome::Restored: ++restored; break;
        case Outcome::Gone: ++gone; break;
        case Outcome::Taken: ++taken; break;
        case Outcome::Failed:
            ++failed;
            again.push_back(&*it);
            break;
        }
    }
    // What failed (an item on a drive that is not connected now, or one that could not move for another
    // passing reason) becomes a clean of its own, so it can be put back later; the items put back now
    // are not in it, and a later Put Back never brings back one that the user deleted again meanwhile.
    // Its rows are written before the marker that closes this clean: if any of them cannot be written,
    // the marker is not either, and this clean stays open with the failed items still in it.
    bool carried = true;
    if (!again.empty()) {
        auto bytes = crypto::randomBytes(6);
        std::string next = bytes ? crypto::hex(*bytes) : std::string();
        carried = isBatchId(next);
        for (auto item = again.rbegin(); carried && item != again.rend(); ++item) {
            auto row = sealedRow({next, secondsNow(), (*item)->first, (*item)->second});
            carried = row && log.append(*row);
        }
    }
    if (carried)
        if (auto marker = sealedRow({batch, secondsNow(), putBackWord, putBackWord})) log.append(*marker, true);
    return Json{{"restored", restored}, {"gone", gone}, {"taken", taken}, {"manual", manual}, {"failed", failed}};
}

bool hasFullDiskAccess() {
    const auto& places = platform::places();
    // Linux has no permission that guards the user's own private folders as a Mac's does.
    if (places.profile == platform::Profile::Linux) return true;
    for (const char* folder : {"/Library/Safari", "/Library/Mail", "/Library/Containers/com.apple.stocks"}) {
        std::string path = places.home + folder;
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) continue;
        DIR* dir = opendir(path.c_str());
        if (!dir) return false;
        errno = 0;
        bool listed = readdir(dir) != nullptr || errno == 0;
        closedir(dir);
        return listed;
    }
    return true;
}

} // namespace larkspin::SystemTools
