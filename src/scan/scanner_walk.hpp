// The scanner's file-system walks, done with directory descriptors: folders are opened with openat
// relative to their parent and never through a link, listed with getdents64, and their entries read
// with fstatat without following links. Nothing here changes the working directory.
#pragma once

#include "base/text.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace larkspin::scanwalk {

// Folders a single walk keeps open at once. A folder nested deeper than this below the folder that was
// opened last is reopened later by its path, and only when it is still the same folder.
inline constexpr std::size_t maxOpenFolders = 128;

// Allocated bytes of an item.
inline std::int64_t allocated(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_blocks) * 512;
}

// "/a" + "b" → "/a/b"; "/" + "b" → "/b".
std::string join(std::string_view folder, std::string_view name);

// One open folder whose entries are read in the order the file system gives them. Owns the descriptor.
class DirStream {
  public:
    DirStream() = default;
    explicit DirStream(int fd) : fd_(fd) {}
    DirStream(DirStream&& other) noexcept;
    DirStream& operator=(DirStream&& other) noexcept;
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream();

    int fd() const { return fd_; }

    struct Entry {
        const char* name = nullptr;
        unsigned char type = 0; // DT_* as the file system reports it; DT_UNKNOWN when it does not
    };
    // The next entry other than "." and ".."; false at the end, and when the folder cannot be read on.
    bool next(Entry& entry);

  private:
    void release();

    int fd_ = -1;
    std::unique_ptr<char[]> buffer_;
    std::size_t filled_ = 0;
    std::size_t offset_ = 0;
    bool ended_ = false;
};

// Opens the folder `name` inside dirfd; fails (-1) when it is a link or not a folder.
int openFolderAt(int dirfd, const char* name);
// Opens a folder by its absolute path, following links only on the way to it when followLast is true
// for the last piece too; -1 on failure.
int openFolder(const std::string& path, bool followLast);
// Opens a folder by path, but only when it still is the folder (device and inode) seen before.
int openSameFolder(const std::string& path, dev_t dev, ino_t ino);

// Asked every so many entries; true stops the walk.
using StopCheck = std::function<bool()>;

// A file with more than one name (hard links): its blocks belong to every name, and count once.
struct LinkedFile {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t bytes = 0;
};

// The files with several names already counted, by device and inode.
using CountedFiles = std::set<std::pair<dev_t, ino_t>>;

// Allocated bytes of everything below the open folder fd (whose own blocks the caller counts): files,
// folders and anything else with blocks, links excluded. Every 4,096 entries stop() is asked; when it
// answers true the walk ends and *stopped is set. Folders that cannot be listed count as empty. With
// `linked`, files with more than one name are not counted but appended there, for the caller to count
// each once.
std::int64_t bytesBelow(int fd, const std::string& path, const StopCheck& stop, bool* stopped,
                        std::vector<LinkedFile>* linked = nullptr);

// The latest modification time of anything below the open folder fd, and how many entries were looked
// at; the walk stops after `limit` entries.
struct Newest {
    std::optional<text::TimePoint> latest;
    std::size_t entries = 0;
};
Newest newestBelow(int fd, const std::string& path, std::size_t limit);

text::TimePoint modificationTime(const struct stat& st);

// ---- the disk-usage walk ----

// One row of the tree: kind 0 a file, 1 a folder, 2 a folder measured as a whole.
struct Row {
    std::string path;
    std::int64_t bytes = 0;
    int kind = 0;
};

struct TreeRules {
    // Whether an item of this kind, level and size gets a row.
    bool (*keepsRow)(int kind, int level, std::int64_t bytes) = nullptr;
    // Whether a folder is measured as a whole instead of walked.
    bool (*measuredWhole)(std::string_view path, std::string_view name) = nullptr;
};

struct TreeOptions {
    unsigned threads = 1;
    bool spawnEveryFolder = false;
    // A file with more than one name counts once, at the first of its names the walk reaches (in the
    // order of a walk on one thread), as du counts it. Walks that share this set (the roots of one scan)
    // count such a file once among them all. Without it every name counts.
    CountedFiles* counted = nullptr;
};

// What the scan thread is told while the walk runs.
struct TreeHooks {
    // True when the scan was cancelled. Asked by every thread every 2,048 entries.
    std::function<bool()> cancelled;
    // Progress of the walk: the path last reached and the bytes counted so far. Called on the thread
    // that called walkTree only.
    std::function<void(const std::string& path, std::int64_t bytes)> progress;
};

struct TreeResult {
    std::int64_t bytes = 0;                                  // the root's size
    std::vector<Row> rows;                                   // in walk order, the root's row last
    std::vector<std::pair<std::string, std::int64_t>> sizes; // every folder measured, the root among them
    bool cancelled = false;
};

// Walks root depth first. Rows and sizes are exactly those of a walk on one thread whatever the options:
// subtrees handed to other threads are put back in their place in the order the folder lists them.
TreeResult walkTree(const std::string& root, const TreeRules& rules, const TreeOptions& options,
                    const TreeHooks& hooks);

} // namespace larkspin::scanwalk
