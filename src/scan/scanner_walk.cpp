#include "scan/scanner_walk.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace larkspin::scanwalk {

namespace {

constexpr std::size_t kBufferSize = 32 * 1024;
constexpr std::size_t kSpareBuffers = 64;

// Listing buffers go back to the thread that frees them: a walk opens one folder after another, and
// fetching a fresh 32 KiB buffer for each would cost more than the listing of a small folder.
thread_local std::vector<std::unique_ptr<char[]>> spareBuffers;

std::unique_ptr<char[]> takeBuffer() {
    if (!spareBuffers.empty()) {
        auto buffer = std::move(spareBuffers.back());
        spareBuffers.pop_back();
        return buffer;
    }
    return std::unique_ptr<char[]>(new char[kBufferSize]);
}

void giveBack(std::unique_ptr<char[]> buffer) {
    if (buffer && spareBuffers.size() < kSpareBuffers)
        spareBuffers.push_back(std::move(buffer));
}

bool isDots(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

bool statAt(int dirfd, const char* name, struct stat& st) {
    return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A folder that a walk will reopen by path later, because too many folders above it are open.
struct Later {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

} // namespace

std::string join(std::string_view folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out += folder;
    if (out.empty() || out.back() != '/')
        out += '/';
    out += name;
    return out;
}

// ---- DirStream ----

DirStream::DirStream(DirStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), filled_(other.filled_),
      offset_(other.offset_), ended_(other.ended_) {}

DirStream& DirStream::operator=(DirStream&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        buffer_ = std::move(other.buffer_);
        filled_ = other.filled_;
        offset_ = other.offset_;
        ended_ = other.ended_;
    }
    return *this;
}

DirStream::~DirStream() {
    release();
}

void DirStream::release() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    giveBack(std::move(buffer_));
}

bool DirStream::next(Entry& entry) {
    for (;;) {
        if (offset_ >= filled_) {
            if (ended_ || fd_ < 0)
                return false;
            if (!buffer_)
                buffer_ = takeBuffer();
            ssize_t n = ::getdents64(fd_, buffer_.get(), kBufferSize);
            if (n <= 0) {
                // The end, or a folder that cannot be read on: what was listed so far counts.
                ended_ = true;
                giveBack(std::move(buffer_));
                return false;
            }
            filled_ = static_cast<std::size_t>(n);
            offset_ = 0;
        }
        const auto* record = reinterpret_cast<const struct dirent64*>(buffer_.get() + offset_);
        offset_ += record->d_reclen;
        if (isDots(record->d_name))
            continue;
        entry.name = record->d_name;
        entry.type = record->d_type;
        return true;
    }
}

// ---- opening folders ----

int openFolderAt(int dirfd, const char* name) {
    return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
}

int openFolder(const std::string& path, bool followLast) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
    if (!followLast)
        flags |= O_NOFOLLOW;
    return ::open(path.c_str(), flags);
}

int openSameFolder(const std::string& path, dev_t dev, ino_t ino) {
    int fd = openFolder(path, false);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
        ::close(fd);
        return -1;
    }
    return fd;
}

text::TimePoint modificationTime(const struct stat& st) {
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return text::TimePoint(std::chrono::duration_cast<text::TimePoint::duration>(since));
}

// ---- whole-folder walks ----

namespace {

// Visits every entry below an open folder depth first, without following links, keeping at most
// maxOpenFolders folders open. visit(dirfd, name, st, statted) sees each entry with its file-system
// type in `type`; it fills st itself when it needs it. Returns false from visit to stop.
struct Below {
    struct Frame {
        DirStream dir;
        std::string path;
    };
    std::vector<Frame> frames;
    std::vector<Later> later;

    Below(int fd, const std::string& path) {
        frames.reserve(maxOpenFolders + 1);
        frames.push_back(Frame{DirStream(fd), path});
    }

    // The next entry: its folder's descriptor and path, name and type. False when everything was seen.
    bool next(int& dirfd, const std::string*& folder, DirStream::Entry& entry) {
        for (;;) {
            if (frames.empty()) {
                if (later.empty())
                    return false;
                Later l = std::move(later.back());
                later.pop_back();
                int fd = openSameFolder(l.path, l.dev, l.ino);
                if (fd < 0)
                    continue;
                frames.push_back(Frame{DirStream(fd), std::move(l.path)});
            }
            Frame& top = frames.back();
            if (!top.dir.next(entry)) {
                frames.pop_back();
                continue;
            }
            dirfd = top.dir.fd();
            folder = &top.path;
            return true;
        }
    }

    // Goes into a folder entry of the folder last listed, whose status is st. Must be called before
    // the next call of next().
    void enter(int dirfd, const std::string& folder, const char* name, const struct stat& st) {
        if (frames.size() >= maxOpenFolders) {
            later.push_back(Later{join(folder, name), st.st_dev, st.st_ino});
            return;
        }
        int fd = openFolderAt(dirfd, name);
        if (fd < 0)
            return;
        std::string path = join(folder, name);
        frames.push_back(Frame{DirStream(fd), std::move(path)});
    }
};

} // namespace

std::int64_t bytesBelow(int fd, const std::string& path, const StopCheck& stop, bool* stopped,
                        std::vector<LinkedFile>* linked) {
    std::int64_t total = 0;
    std::size_t seen = 0;
    Below below(fd, path);
    int dirfd = -1;
    const std::string* folder = nullptr;
    DirStream::Entry entry;
    while (below.next(dirfd, folder, entry)) {
        if (++seen % 4096 == 0 && stop && stop()) {
            if (stopped)
                *stopped = true;
            return total;
        }
        if (entry.type == DT_LNK)
            continue;
        struct stat st;
        if (!statAt(dirfd, entry.name, st) || S_ISLNK(st.st_mode))
            continue;
        if (linked && st.st_nlink > 1 && !S_ISDIR(st.st_mode)) {
            linked->push_back(LinkedFile{st.st_dev, st.st_ino, allocated(st)});
            continue;
        }
        total += allocated(st);
        if (S_ISDIR(st.st_mode))
            below.enter(dirfd, *folder, entry.name, st);
    }
    return total;
}

Newest newestBelow(int fd, const std::string& path, std::size_t limit) {
    Newest out;
    Below below(fd, path);
    int dirfd = -1;
    const std::string* folder = nullptr;
    DirStream::Entry entry;
    while (below.next(dirfd, folder, entry)) {
        if (++out.entries >= limit)
            return out;
        struct stat st;
        if (!statAt(dirfd, entry.name, st))
            continue;
        auto when = modificationTime(st);
        if (!out.latest || when > *out.latest)
            out.latest = when;
        if (S_ISDIR(st.st_mode))
            below.enter(dirfd, *folder, entry.name, st);
    }
    return out;
}

// ---- the disk-usage walk ----

namespace {

struct Node;

// One item of a folder's result, in walk order: a row; a folder whose total was not known yet when its
// place came up (its subtree went to another thread, or to a later reopen, or holds a file with several
// names); or a file with several names, which counts only where the walk reaches it first.
struct Piece {
    Row row; // for a linked file: its size, and its path when it gets a row should it count
    std::unique_ptr<Node> node;
    bool linked = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct Node {
    std::string path;
    int level = 0;
    int kind = 1;           // 1 a folder walked, 2 a folder measured as a whole
    std::int64_t bytes = 0; // the folder's own blocks and everything below counted so far
    std::vector<Piece> pieces;
    bool deferred = false; // holds a folder or linked-file piece, so its total is known only at the merge
};

struct Task {
    Node* node = nullptr;
    int fd = -1; // the open folder; -1 with reopen for a folder reopened by path
    bool reopen = false;
    dev_t dev = 0;
    ino_t ino = 0;
};

using Sizes = std::vector<std::pair<std::string, std::int64_t>>;

class Walk {
  public:
    Walk(const TreeRules& rules, const TreeOptions& options, const TreeHooks& hooks)
        : rules_(rules), options_(options), hooks_(hooks) {}

    TreeResult run(const std::string& root);

  private:
    // One thread's share: the sizes it measured, bytes not yet published, and its entry count.
    struct Worker {
        bool scanThread = false;
        Sizes sizes;
        std::int64_t pendingBytes = 0;
        std::size_t entries = 0;
    };

    void work(Worker& w);
    void process(Task task, Worker& w);
    bool checkpoint(Worker& w, const std::string& path);
    void spawn(Task task);
    void stop();
    void setHungry() { hungry_.store(idle_ - static_cast<int>(queue_.size()), std::memory_order_relaxed); }
    bool stopped() const { return stop_.load(std::memory_order_relaxed); }

    const TreeRules& rules_;
    const TreeOptions options_;
    const TreeHooks& hooks_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;     // guarded by mutex_
    int busy_ = 0;               // guarded by mutex_: tasks being processed
    int idle_ = 0;               // guarded by mutex_: workers waiting for a task
    std::string lastPath_;       // guarded by mutex_: where a helper thread was at its last checkpoint
    std::exception_ptr failure_; // guarded by mutex_
    std::vector<std::unique_ptr<Node>> retired_; // guarded by mutex_: nodes a stopped walk left behind
    std::atomic<int> hungry_{0}; // idle_ minus queued tasks, read without the lock
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> bytes_{0}; // published bytes, for progress
};

void Walk::spawn(Task task) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(task);
        setHungry();
    }
    wake_.notify_one();
}

void Walk::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
}

bool Walk::checkpoint(Worker& w, const std::string& path) {
    bytes_.fetch_add(w.pendingBytes, std::memory_order_relaxed);
    w.pendingBytes = 0;
    if (stopped())
        return false;
    if (hooks_.cancelled && hooks_.cancelled()) {
        stop();
        return false;
    }
    if (w.scanThread) {
        if (hooks_.progress)
            hooks_.progress(path, bytes_.load(std::memory_order_relaxed));
    } else {
        std::lock_guard lock(mutex_);
        lastPath_ = path;
    }
    return true;
}

void Walk::work(Worker& w) {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                if (stopped())
                    return;
                if (!queue_.empty())
                    break;
                if (busy_ == 0) {
                    wake_.notify_all();
                    return;
                }
                ++idle_;
                setHungry();
                if (w.scanThread) {
                    // While other threads walk, the scan thread keeps the progress moving and watches
                    // for a cancel.
                    wake_.wait_for(lock, std::chrono::milliseconds(100));
                    --idle_;
                    setHungry();
                    std::string path = lastPath_;
                    lock.unlock();
                    bool goOn = checkpoint(w, path);
                    lock.lock();
                    if (!goOn)
                        return;
                } else {
                    wake_.wait(lock);
                    --idle_;
                    setHungry();
                }
            }
            task = queue_.front();
            queue_.pop_front();
            ++busy_;
            setHungry();
        }
        process(task, w);
        bytes_.fetch_add(w.pendingBytes, std::memory_order_relaxed);
        w.pendingBytes = 0;
        {
            std::lock_guard lock(mutex_);
            --busy_;
            if (busy_ == 0 && queue_.empty())
                wake_.notify_all();
        }
    }
}

void Walk::process(Task task, Worker& w) {
    Node* const top = task.node;
    int fd = task.fd;
    if (task.reopen)
        fd = openSameFolder(top->path, task.dev, task.ino);

    struct Frame {
        Node* node;
        std::unique_ptr<Node> owned; // empty for the task's own folder, which its parent holds
        DirStream dir;
    };
    std::vector<Frame> frames;
    frames.reserve(maxOpenFolders + 1);
    frames.push_back(Frame{top, nullptr, DirStream(fd)});
    // A stop (or a failure) leaves this walk with folders still on its stack. Their nodes may hold
    // folders that other threads are walking at this moment, so they are kept until every thread has
    // ended instead of going with the stack.
    struct KeepNodes {
        Walk& walk;
        std::vector<Frame>& frames;
        ~KeepNodes() {
            std::lock_guard lock(walk.mutex_);
            for (auto& frame : frames)
                if (frame.owned)
                    walk.retired_.push_back(std::move(frame.owned));
        }
    } keepNodes{*this, frames};

    auto addItem = [&](Node* parent, int level, std::int64_t size, int kind, auto&& pathOf) {
        parent->bytes += size;
        w.pendingBytes += size;
        if (rules_.keepsRow(kind, level, size))
            parent->pieces.push_back(Piece{Row{pathOf(), size, kind}, nullptr});
    };
    // A file: counted now, or, when it has several names and they are to count once, at the merge,
    // which sees every name in the order a walk on one thread would.
    auto addFile = [&](Node* parent, int level, const struct stat& st, auto&& pathOf) {
        const std::int64_t size = allocated(st);
        if (!options_.counted || st.st_nlink <= 1) {
            addItem(parent, level, size, 0, pathOf);
            return;
        }
        Piece piece{Row{{}, size, 0}, nullptr, true, st.st_dev, st.st_ino};
        if (rules_.keepsRow(0, level, size))
            piece.row.path = pathOf();
        parent->pieces.push_back(std::move(piece));
        parent->deferred = true;
    };

    // A finished folder hands its total and its rows to the folder above it, in the place it had there,
    // followed by its own row; a folder whose total waits for another thread goes up whole.
    auto finish = [&] {
        Frame done = std::move(frames.back());
        frames.pop_back();
        if (frames.empty())
            return; // the task's own folder: merged at the end
        Node* parent = frames.back().node;
        Node* n = done.node;
        if (n->deferred) {
            parent->pieces.push_back(Piece{Row{}, std::move(done.owned)});
            parent->deferred = true;
            return;
        }
        parent->bytes += n->bytes;
        for (auto& piece : n->pieces)
            parent->pieces.push_back(std::move(piece));
        if (rules_.keepsRow(1, n->level, n->bytes))
            parent->pieces.push_back(Piece{Row{n->path, n->bytes, 1}, nullptr});
        w.sizes.emplace_back(std::move(n->path), n->bytes);
    };

    while (!frames.empty()) {
        Frame& frame = frames.back();
        DirStream::Entry entry;
        if (!frame.dir.next(entry)) {
            finish();
            continue;
        }
        Node* parent = frame.node;
        const int dirfd = frame.dir.fd();
        const int level = parent->level + 1;
        if (++w.entries % 2048 == 0 && !checkpoint(w, join(parent->path, entry.name)))
            return;

        unsigned char type = entry.type;
        struct stat st;
        bool statted = false;
        if (type == DT_UNKNOWN) {
            if (!statAt(dirfd, entry.name, st))
                continue;
            statted = true;
            type = static_cast<unsigned char>(IFTODT(st.st_mode));
        }
        if (type == DT_LNK)
            continue;

        if (type == DT_DIR) {
            std::string path = join(parent->path, entry.name);
            int child = openFolderAt(dirfd, entry.name);
            if (child >= 0) {
                if (::fstat(child, &st) != 0) {
                    ::close(child);
                    continue;
                }
            } else {
                // Not listable (or replaced since it was listed): its own blocks still count, as du
                // counts them; a link is never counted.
                if (!statted && !statAt(dirfd, entry.name, st))
                    continue;
                if (S_ISLNK(st.st_mode))
                    continue;
                if (!S_ISDIR(st.st_mode)) {
                    addFile(parent, level, st, [&] { return path; });
                    continue;
                }
            }

            if (rules_.measuredWhole(path, entry.name)) {
                std::int64_t size = allocated(st);
                std::vector<LinkedFile> linked;
                if (child >= 0) {
                    bool cut = false;
                    size += bytesBelow(
                        child, path, [this] { return stopped() || (hooks_.cancelled && hooks_.cancelled()); },
                        &cut, options_.counted ? &linked : nullptr);
                    if (cut)
                        stop();
                }
                if (stopped())
                    return;
                if (!linked.empty()) {
                    // Its total is known only once the merge has seen which of its files with several
                    // names were reached first here.
                    auto node = std::make_unique<Node>();
                    node->path = std::move(path);
                    node->level = level;
                    node->kind = 2;
                    node->bytes = size;
                    node->deferred = true;
                    for (const auto& file : linked)
                        node->pieces.push_back(Piece{Row{{}, file.bytes, 0}, nullptr, true, file.dev, file.ino});
                    w.pendingBytes += size;
                    parent->pieces.push_back(Piece{Row{}, std::move(node)});
                    parent->deferred = true;
                    continue;
                }
                w.sizes.emplace_back(path, size);
                addItem(parent, level, size, 2, [&] { return path; });
                continue;
            }

            auto node = std::make_unique<Node>();
            node->path = std::move(path);
            node->level = level;
            node->bytes = allocated(st);
            w.pendingBytes += node->bytes;
            const bool handOff =
                child >= 0 && (options_.spawnEveryFolder || hungry_.load(std::memory_order_relaxed) > 0);
            const bool tooDeep = child >= 0 && frames.size() >= maxOpenFolders;
            if (handOff || tooDeep) {
                Task next{node.get(), child, false, st.st_dev, st.st_ino};
                if (!handOff) {
                    // Keeps the number of open folders bounded: the folder is reopened when its task
                    // runs, and only if it is still the same folder.
                    ::close(child);
                    next.fd = -1;
                    next.reopen = true;
                }
                parent->pieces.push_back(Piece{Row{}, std::move(node)});
                parent->deferred = true;
                spawn(next);
                continue;
            }
            Node* raw = node.get();
            frames.push_back(Frame{raw, std::move(node), DirStream(child)});
            continue;
        }

        if (!statted && !statAt(dirfd, entry.name, st))
            continue;
        if (S_ISLNK(st.st_mode))
            continue;
        addFile(parent, level, st, [&] { return join(parent->path, entry.name); });
    }
}

TreeResult Walk::run(const std::string& root) {
    TreeResult result;
    Node rootNode;
    rootNode.path = root;
    int fd = openFolder(root, true);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0)
        rootNode.bytes = allocated(st);

    unsigned threads = options_.threads == 0 ? 1 : options_.threads;
    std::vector<Worker> workers(threads);
    workers[0].scanThread = true;
    // The scan thread walks the root itself; helpers wait until it hands them a folder.
    busy_ = 1;

    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; ++i)
        helpers.emplace_back([this, &w = workers[i]] {
            try {
                work(w);
            } catch (...) {
                {
                    std::lock_guard lock(mutex_);
                    if (!failure_)
                        failure_ = std::current_exception();
                }
                stop();
            }
        });
    try {
        process(Task{&rootNode, fd, false, 0, 0}, workers[0]);
        bytes_.fetch_add(workers[0].pendingBytes, std::memory_order_relaxed);
        workers[0].pendingBytes = 0;
        {
            std::lock_guard lock(mutex_);
            --busy_;
            if (busy_ == 0 && queue_.empty())
                wake_.notify_all();
        }
        work(workers[0]);
    } catch (...) {
        {
            std::lock_guard lock(mutex_);
            if (!failure_)
                failure_ = std::current_exception();
        }
        stop();
    }
    for (auto& t : helpers)
        t.join();

    // Tasks still queued after a stop own open folders.
    for (auto& task : queue_)
        if (task.fd >= 0)
            ::close(task.fd);
    queue_.clear();
    if (failure_)
        std::rethrow_exception(failure_);
    if (stopped()) {
        result.cancelled = true;
        return result;
    }

    for (auto& w : workers)
        for (auto& size : w.sizes)
            result.sizes.push_back(std::move(size));

    // The merge: folders whose totals waited for other threads are put back in their places, depth first,
    // each followed by its own row, exactly as a walk on one thread would have written them.
    struct Visit {
        Node* node;
        std::size_t next = 0;
    };
    // A file with several names counts here, at the first of them in that order.
    std::vector<Visit> stack{{&rootNode}};
    while (!stack.empty()) {
        Visit& visit = stack.back();
        if (visit.next < visit.node->pieces.size()) {
            Piece& piece = visit.node->pieces[visit.next++];
            if (piece.node) {
                stack.push_back({piece.node.get()});
            } else if (!piece.linked) {
                result.rows.push_back(std::move(piece.row));
            } else if (options_.counted->emplace(piece.dev, piece.ino).second) {
                visit.node->bytes += piece.row.bytes;
                if (!piece.row.path.empty())
                    result.rows.push_back(std::move(piece.row));
            }
            continue;
        }
        Node* n = visit.node;
        stack.pop_back();
        result.sizes.emplace_back(n->path, n->bytes);
        if (stack.empty()) {
            result.bytes = n->bytes;
            result.rows.push_back(Row{n->path, n->bytes, 1});
        } else {
            stack.back().node->bytes += n->bytes;
            if (rules_.keepsRow(n->kind, n->level, n->bytes))
                result.rows.push_back(Row{n->path, n->bytes, n->kind});
        }
    }
    return result;
}

} // namespace

TreeResult walkTree(const std::string& root, const TreeRules& rules, const TreeOptions& options,
                    const TreeHooks& hooks) {
    Walk walk(rules, options, hooks);
    return walk.run(root);
}

} // namespace larkspin::scanwalk
