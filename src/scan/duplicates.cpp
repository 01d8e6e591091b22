#include "scan/duplicates.hpp"

#include "store/registry.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "scan/mapped_read.hpp"
#include "scan/scanner.hpp"
#include "scan/scanner_walk.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <openssl/evp.h>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace larkspin {

namespace {

using duplicates::Options;

constexpr std::size_t kCheckEvery = 2'048;
// Folders one walk keeps open at once; deeper folders get the descriptors of the shallowest ones, which
// are opened again by path (and only while they are still the same folder) when the walk returns.
constexpr std::size_t kMaxOpenFolders = 64;

// One file that may have a twin: a regular file of at least the minimum size, stored locally.
struct Candidate {
    std::string path;
    std::int64_t size = 0;
    double modified = 0; // seconds since 1970; 0 when unknown
    double created = 0;
};

// Indexes into the candidate list, in discovery order.
using Members = std::vector<std::uint32_t>;

double seconds(const struct statx_timestamp& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool isSkipFolder(std::string_view name) {
    return std::find(duplicates::skipFolders.begin(), duplicates::skipFolders.end(), name) !=
           duplicates::skipFolders.end();
}

// ---- the walk ----

class Walk {
  public:
    Walk(Scanner& scanner, std::vector<Candidate>& out) : scanner_(scanner), out_(out) {}

    // Adds the candidates below root. index and count place the walk's progress among the roots.
    void root(const std::string& path, bool followLink, std::size_t index, std::size_t count) {
        progressAt_ =
            static_cast<double>(index) * 0.25 / static_cast<double>(std::max<std::size_t>(count, 1));
        int fd = scanwalk::openFolder(path, followLink);
        if (fd < 0)
            return;
        push(fd, path);
        while (!frames_.empty()) {
            Frame& top = frames_.back();
            if (top.next >= top.entries.size()) {
                if (top.open)
                    --open_;
                frames_.pop_back();
                continue;
            }
            const Entry entry = std::move(top.entries[top.next++]); // each entry is visited once
            if (++entries_ % kCheckEvery == 0) {
                scanner_.checkCancelled();
                scanner_.sectionProgress(progressAt_, scanwalk::join(top.path, entry.name));
            }
            visit(top, entry);
        }
    }

  private:
    struct Entry {
        std::string name;
        unsigned char type = DT_UNKNOWN;
    };
    // One folder on the walk's stack: its entries sorted by name, so that discovery order (which decides
    // ties between copies) is the same on every file system.
    struct Frame {
        std::string path;
        scanwalk::DirStream dir; // owns the folder's descriptor while `open`
        dev_t dev = 0;
        ino_t ino = 0;
        bool open = false;
        std::vector<Entry> entries;
        std::size_t next = 0;
    };

    void push(int fd, std::string path) {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return;
        }
        Frame frame;
        frame.path = std::move(path);
        frame.dir = scanwalk::DirStream(fd);
        frame.dev = st.st_dev;
        frame.ino = st.st_ino;
        frame.open = true;
        scanwalk::DirStream::Entry entry;
        while (frame.dir.next(entry)) {
            // Hidden files and folders are not searched.
            if (entry.name[0] == '.')
                continue;
            frame.entries.push_back(Entry{entry.name, entry.type});
        }
        std::sort(frame.entries.begin(), frame.entries.end(),
                  [](const Entry& a, const Entry& b) { return a.name < b.name; });
        if (open_ >= kMaxOpenFolders) {
            for (auto& below : frames_) {
                if (below.open) {
                    below.dir = scanwalk::DirStream();
                    below.open = false;
                    --open_;
                    break;
                }
            }
        }
        ++open_;
        frames_.push_back(std::move(frame));
    }

    // The folder's descriptor, opened again when it was lent to a deeper folder; -1 when the folder is
    // gone or was replaced, in which case the rest of it is left out.
    int fdOf(Frame& frame) {
        if (!frame.open) {
            int fd = scanwalk::openSameFolder(frame.path, frame.dev, frame.ino);
            if (fd < 0) {
                frame.next = frame.entries.size();
                return -1;
            }
            frame.dir = scanwalk::DirStream(fd);
            frame.open = true;
            ++open_;
        }
        return frame.dir.fd();
    }

    void visit(Frame& frame, const Entry& entry) {
        if (entry.type == DT_DIR) {
            enter(frame, entry.name);
            return;
        }
        // Links are never followed nor reported; sockets, pipes and devices hold no content.
        if (entry.type != DT_REG && entry.type != DT_UNKNOWN)
            return;
        int dirfd = fdOf(frame);
        if (dirfd < 0)
            return;
        // statx rather than fstatat: it also gives the creation (birth) time the keep rule needs. Like
        // fstatat with AT_SYMLINK_NOFOLLOW it describes a link itself, never what it points to.
        struct statx sx;
        constexpr unsigned mask =
            STATX_TYPE | STATX_SIZE | STATX_BLOCKS | STATX_MTIME | STATX_BTIME | STATX_INO | STATX_NLINK;
        if (::statx(dirfd, entry.name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask, &sx) != 0)
            return;
        if (S_ISDIR(sx.stx_mode)) {
            enter(frame, entry.name);
            return;
        }
        if (!S_ISREG(sx.stx_mode))
            return;
        auto size = static_cast<std::int64_t>(sx.stx_size);
        if (size < scanner_.dupMinBytes)
            return;
        // A file with fewer blocks than half its length is mostly not stored here (a placeholder of a
        // file kept in the cloud, or a sparse file): reading it would fetch or invent its content.
        auto allocated = static_cast<std::int64_t>(sx.stx_blocks) * 512;
        if (allocated * 2 < size)
            return;
        std::string path = scanwalk::join(frame.path, entry.name);
        if (scanner_.excluded(path))
            return;
        // Hard links are one file under several names: removing one name frees nothing, so the file
        // counts once, under the name the walk reached first.
        if (sx.stx_nlink > 1) {
            auto key = std::make_pair(makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino);
            if (!linked_.insert(key).second)
                return;
        }
        Candidate c;
        c.path = std::move(path);
        c.size = size;
        if (sx.stx_mask & STATX_MTIME)
            c.modified = seconds(sx.stx_mtime);
        if (sx.stx_mask & STATX_BTIME)
            c.created = seconds(sx.stx_btime);
        out_.push_back(std::move(c));
    }

    void enter(Frame& frame, const std::string& name) {
        // Build and package folders, and the insides of packages (apps, libraries, documents saved as
        // folders), are not searched.
        if (isSkipFolder(name) || Scanner::isPackageName(name))
            return;
        std::string path = scanwalk::join(frame.path, name);
        if (scanner_.excluded(path))
            return;
        int dirfd = fdOf(frame);
        if (dirfd < 0)
            return;
        int fd = scanwalk::openFolderAt(dirfd, name.c_str());
        if (fd < 0)
            return;                // unreadable folders are skipped
        push(fd, std::move(path)); // invalidates `frame`
    }

    Scanner& scanner_;
    std::vector<Candidate>& out_;
    std::vector<Frame> frames_;
    std::size_t open_ = 0;
    std::size_t entries_ = 0;
    double progressAt_ = 0;
    std::set<std::pair<dev_t, ino_t>> linked_;
};

// The roots: with a target, its path; otherwise the home folder's visible folders other than Library
// and Applications, left out when excluded. Only real folders count: a link in the home folder is not
// followed.
std::vector<std::string> rootsOf(Scanner& scanner) {
    if (scanner.target)
        return {scanner.target->path};
    std::vector<std::string> roots;
    if (scanner.home.empty())
        return roots;
    for (auto& child : Scanner::children(scanner.home)) {
        std::string_view name(child);
        name.remove_prefix(name.rfind('/') + 1);
        if (name == "Library" || name == "Applications")
            continue;
        struct stat st;
        if (::lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (scanner.excluded(child))
            continue;
        roots.push_back(std::move(child));
    }
    return roots;
}

// ---- reading ----

// A candidate opened for reading: still a regular file of the size the walk saw, never through a link.
int openCandidate(const std::string& path, std::int64_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly n bytes at offset; false on an error or an early end (the file shrank).
bool readAt(int fd, char* buffer, std::size_t n, std::int64_t offset) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t got =
            ::pread(fd, buffer + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Reads the next n bytes; false on an error or an early end.
bool readNext(int fd, char* buffer, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::read(fd, buffer + done, n - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// True when nothing follows: a file that grew while it was read is not the file that was compared.
bool atEnd(int fd) {
    char byte;
    ssize_t got;
    do
        got = ::read(fd, &byte, 1);
    while (got < 0 && errno == EINTR);
    return got == 0;
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

int openForWholeRead(const std::string& path, std::int64_t size) {
    int fd = openCandidate(path, size);
    if (fd >= 0)
        (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); // only a hint
    return fd;
}

using StopCheck = std::function<bool()>;

// Buffers one confirming thread reuses from group to group. Fresh memory for every file would be
// faulted in page by page on its first use, which costs more than comparing the bytes.
class Scratch {
  public:
    explicit Scratch(std::size_t blockBytes) : blockBytes_(std::max<std::size_t>(blockBytes, 1)) {}
    // The index-th block buffer, of blockBytes.
    char* block(std::size_t index) {
        while (blocks_.size() <= index)
            blocks_.emplace_back(new char[blockBytes_]);
        return blocks_[index].get();
    }
    std::string& print() { return print_; }

  private:
    std::size_t blockBytes_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::string print_;
};

std::optional<std::string> fingerprintInto(const std::string& path, std::int64_t size, std::string& data) {
    Fd fd(openCandidate(path, size));
    if (fd.fd < 0)
        return std::nullopt;
    const std::int64_t head = std::min(size, duplicates::fingerprintBytes);
    const bool withTail = size > 2 * duplicates::fingerprintBytes;
    data.resize(static_cast<std::size_t>(head + (withTail ? duplicates::fingerprintBytes : 0)));
    if (!readAt(fd.fd, data.data(), static_cast<std::size_t>(head), 0))
        return std::nullopt;
    if (withTail && !readAt(fd.fd, data.data() + head, static_cast<std::size_t>(duplicates::fingerprintBytes),
                            size - duplicates::fingerprintBytes))
        return std::nullopt;
    return crypto::sha256Hex(data);
}

// Where the index-th block compared starts: the first block, then the last, then the ones between from
// the start. Files of one size that are not copies mostly differ at one of their ends (a header, a
// trailer, an appended tail), so most of them are told apart after one or two blocks.
std::int64_t blockAt(std::size_t index, std::size_t count, std::int64_t block) {
    if (count <= 2 || index == 0)
        return static_cast<std::int64_t>(index) * block;
    if (index == 1)
        return static_cast<std::int64_t>(count - 1) * block;
    return static_cast<std::int64_t>(index - 1) * block;
}

// Splits files of one size into sets of byte-identical files, reading them side by side one block at a
// time (in blockAt's order) and comparing each block with the first block of its set. A file that
// differs from its set starts a new set (or joins one that split off at the same block); sets of one
// are dropped and no longer read. Unreadable files are dropped. Empty when stop() answers true.
//
// No digest is taken: every byte of the files that end up in one set has been compared, and a file that
// differs from the others is set aside at the first block where it differs. The files are read through
// mappings (mapped_read.hpp), so their bytes are compared where the page cache holds them instead of
// being copied out first: reading them was most of the finder's processor time.
std::vector<Members> compareSideBySide(const std::vector<Candidate>& all, const Members& members,
                                       std::int64_t size, const Options& options, Scratch& scratch,
                                       const StopCheck& stop) {
    const std::size_t k = members.size();
    const std::int64_t block = std::max<std::int64_t>(
        1, std::min<std::int64_t>(static_cast<std::int64_t>(options.blockBytes), size));
    const auto blocks = static_cast<std::size_t>((size + block - 1) / block);
    std::vector<mapped::Reader> files(k);
    std::vector<std::size_t> first;
    for (std::size_t i = 0; i < k; ++i) {
        int fd = openForWholeRead(all[members[i]].path, size);
        if (fd < 0)
            continue;
        files[i] = mapped::Reader(fd, size);
        first.push_back(i);
    }
    std::vector<std::vector<std::size_t>> sets;
    if (first.size() >= 2)
        sets.push_back(std::move(first));

    std::vector<const char*> bytes(k, nullptr);
    std::vector<std::vector<std::size_t>> next, parts;
    // Splits one set by its files' bytes at offset into `parts`. False when the first file of a part
    // turned out unreadable (cut short while it was compared): it is closed, and the set is split again
    // without it, since what its other files were compared with is gone.
    auto split = [&](const std::vector<std::size_t>& set, std::int64_t offset, std::size_t n) {
        parts.clear();
        for (std::size_t i : set) {
            if (!files[i].isOpen())
                continue;
            bytes[i] = files[i].at(offset, n, scratch.block(i));
            if (!bytes[i]) {
                files[i].close();
                continue;
            }
            bool placed = false;
            for (auto& part : parts) {
                const std::size_t j = part.front();
                auto outcome = mapped::compare(bytes[j], bytes[i], n);
                if (outcome == mapped::Outcome::FirstUnreadable) {
                    files[j].close();
                    return false;
                }
                if (outcome == mapped::Outcome::SecondUnreadable) {
                    files[i].close();
                    placed = true; // dropped
                    break;
                }
                if (outcome == mapped::Outcome::Same) {
                    part.push_back(i);
                    placed = true;
                    break;
                }
            }
            if (!placed)
                parts.push_back({i});
        }
        return true;
    };

    for (std::size_t b = 0; b < blocks && !sets.empty(); ++b) {
        if (stop())
            return {};
        const std::int64_t offset = blockAt(b, blocks, block);
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(block, size - offset));
        if (options.beforeBlock)
            options.beforeBlock(offset);
        next.clear();
        for (const auto& set : sets) {
            while (!split(set, offset, n)) {
            }
            for (auto& part : parts) {
                if (part.size() >= 2 && files[part.front()].isOpen()) {
                    next.push_back(std::move(part));
                } else {
                    for (std::size_t i : part)
                        files[i].close();
                }
            }
        }
        std::swap(sets, next);
    }

    std::vector<Members> out;
    for (const auto& set : sets) {
        Members same;
        for (std::size_t i : set)
            if (files[i].stillOfSize())
                same.push_back(members[i]);
        if (same.size() >= 2)
            out.push_back(std::move(same));
    }
    return out;
}

// The SHA-256 digest of a whole file of `size` bytes, read in blocks; nothing when it cannot be read or
// stop() answers true.
std::optional<crypto::Digest> wholeDigest(const std::string& path, std::int64_t size, char* buffer,
                                          std::size_t block, const StopCheck& stop) {
    Fd fd(openForWholeRead(path, size));
    if (fd.fd < 0)
        return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    for (std::int64_t offset = 0; offset < size; offset += static_cast<std::int64_t>(block)) {
        if (stop())
            return std::nullopt;
        const auto n =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(block), size - offset));
        if (!readNext(fd.fd, buffer, n) || EVP_DigestUpdate(ctx.get(), buffer, n) != 1)
            return std::nullopt;
    }
    if (!atEnd(fd.fd))
        return std::nullopt;
    crypto::Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != digest.size())
        return std::nullopt;
    return digest;
}

// Splits files of one size into sets with equal whole-content SHA-256 digests, one file open at a time.
std::vector<Members> compareByDigest(const std::vector<Candidate>& all, const Members& members,
                                     std::int64_t size, const Options& options, Scratch& scratch,
                                     const StopCheck& stop) {
    const std::size_t block = std::max<std::size_t>(options.blockBytes, 1);
    std::vector<std::pair<crypto::Digest, Members>> sets;
    for (auto m : members) {
        if (stop())
            return {};
        auto digest = wholeDigest(all[m].path, size, scratch.block(0), block, stop);
        if (!digest)
            continue;
        auto same =
            std::find_if(sets.begin(), sets.end(), [&](const auto& set) { return set.first == *digest; });
        if (same == sets.end())
            sets.push_back({*digest, {m}});
        else
            same->second.push_back(m);
    }
    std::vector<Members> out;
    for (auto& set : sets)
        if (set.second.size() >= 2)
            out.push_back(std::move(set.second));
    return out;
}

// One size group, split into its sets of identical files, in discovery order of their first file. A
// group small enough to be read side by side is compared directly. A larger one is first split by a
// fingerprint of its files' ends, and each set of equal fingerprints is then confirmed the same way, or
// by whole-content digests when it is still too large.
std::vector<Members> identicalSets(const std::vector<Candidate>& all, const Members& members,
                                   std::int64_t size, const Options& options, Scratch& scratch,
                                   const StopCheck& stop) {
    std::vector<Members> out;
    if (members.size() <= options.compareAtOnce) {
        out = compareSideBySide(all, members, size, options, scratch, stop);
    } else {
        std::vector<Members> byPrint;
        std::unordered_map<std::string, std::size_t> slot;
        for (auto m : members) {
            if (stop())
                return {};
            auto print = fingerprintInto(all[m].path, size, scratch.print());
            if (!print)
                continue; // unreadable files are dropped from their group
            auto [it, added] = slot.emplace(std::move(*print), byPrint.size());
            if (added)
                byPrint.emplace_back();
            byPrint[it->second].push_back(m);
        }
        for (const auto& candidates : byPrint) {
            if (candidates.size() < 2)
                continue;
            auto sets = candidates.size() <= options.compareAtOnce
                            ? compareSideBySide(all, candidates, size, options, scratch, stop)
                            : compareByDigest(all, candidates, size, options, scratch, stop);
            for (auto& set : sets)
                out.push_back(std::move(set));
        }
    }
    std::sort(out.begin(), out.end(),
              [](const Members& a, const Members& b) { return a.front() < b.front(); });
    return out;
}

struct SizeGroup {
    std::int64_t size = 0;
    Members members;
};

// Confirms every size group, on options.threads threads (the calling one among them). The calling
// thread reports progress and watches for a cancel; the others stop at their next block. Throws
// Cancelled.
std::vector<std::vector<Members>> confirmAll(Scanner& scanner, const std::vector<Candidate>& all,
                                             const std::vector<SizeGroup>& groups, const Options& options) {
    std::vector<std::vector<Members>> results(groups.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopping{false};
    std::exception_ptr failure;
    std::mutex failureLock;
    auto work = [&](bool reports) {
        try {
            Scratch scratch(options.blockBytes);
            // Asked before every block that is read. The scanner's cancel state sits behind its lock, so
            // it is read at every new group and every 64th block, not every time.
            std::size_t asked = 0;
            StopCheck stop = [&] {
                if (stopping.load(std::memory_order_relaxed))
                    return true;
                if (++asked % 64 != 0 || !scanner.cancelled())
                    return false;
                stopping = true;
                return true;
            };
            for (;;) {
                std::size_t i = next.fetch_add(1);
                if (i >= groups.size() || stopping)
                    return;
                if (scanner.cancelled()) {
                    stopping = true;
                    return;
                }
                if (reports)
                    scanner.sectionProgress(0.25 + 0.75 * static_cast<double>(i) /
                                                       static_cast<double>(groups.size()),
                                            all[groups[i].members.front()].path);
                results[i] = identicalSets(all, groups[i].members, groups[i].size, options, scratch, stop);
            }
        } catch (...) {
            std::lock_guard lock(failureLock);
            if (!failure)
                failure = std::current_exception();
            stopping = true;
        }
    };

    std::vector<std::thread> helpers;
    unsigned extra = std::max(options.threads, 1u) - 1;
    if (groups.size() > 1)
        for (unsigned t = 0; t < extra; ++t)
            helpers.emplace_back(work, false);
    work(true);
    for (auto& helper : helpers)
        helper.join();
    if (failure)
        std::rethrow_exception(failure);
    scanner.checkCancelled();
    return results;
}

bool inLesserPlace(const std::string& path) {
    for (auto place : duplicates::lesserPlaces)
        if (path.find(place) != std::string::npos)
            return true;
    return false;
}

// The copy to keep: copies outside Downloads, Desktop and the Trash before those inside, then the one
// created first; ties keep discovery order.
std::size_t keepIndex(const std::vector<Candidate>& all, const Members& set) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < set.size(); ++i) {
        const auto& a = all[set[i]];
        const auto& b = all[set[best]];
        bool aLesser = inLesserPlace(a.path), bLesser = inLesserPlace(b.path);
        if (aLesser != bLesser ? !aLesser : a.created < b.created)
            best = i;
    }
    return best;
}

std::string lastComponent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

namespace duplicates {

std::optional<std::string> fingerprint(const std::string& path, std::int64_t size) {
    std::string data;
    return fingerprintInto(path, size, data);
}

} // namespace duplicates

Json scanDuplicates(Scanner& scanner) {
    return scanDuplicates(scanner, duplicates::Options{});
}

Json scanDuplicates(Scanner& scanner, const duplicates::Options& options) {
    // Find the candidates, in discovery order.
    std::vector<Candidate> all;
    auto roots = rootsOf(scanner);
    {
        Walk walk(scanner, all);
        for (std::size_t i = 0; i < roots.size(); ++i)
            walk.root(roots[i], scanner.target.has_value(), i, roots.size());
    }
    scanner.checkCancelled();

    // Only files that share their exact size with another candidate are read at all.
    std::vector<SizeGroup> groups;
    {
        std::unordered_map<std::int64_t, std::size_t> slot;
        for (std::uint32_t i = 0; i < all.size(); ++i) {
            auto [it, added] = slot.emplace(all[i].size, groups.size());
            if (added)
                groups.push_back(SizeGroup{all[i].size, {}});
            groups[it->second].members.push_back(i);
        }
        std::erase_if(groups, [](const SizeGroup& g) { return g.members.size() < 2; });
    }

    auto confirmed = confirmAll(scanner, all, groups, options);

    Json out = Json::array();
    std::vector<std::string> paths;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (const auto& set : confirmed[g]) {
            Json files = Json::array();
            for (auto m : set) {
                files.push_back(Json::array({all[m].path, all[m].modified, all[m].created}));
                paths.push_back(all[m].path);
            }
            double mb = text::decimalMB(groups[g].size);
            double reclaim = std::round(mb * static_cast<double>(set.size() - 1) * 10.0) / 10.0;
            out.push_back(Json{{"name", lastComponent(all[set.front()].path)},
                               {"mb", mb},
                               {"files", std::move(files)},
                               {"keep", keepIndex(all, set)},
                               {"reclaim", reclaim}});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
        return a["reclaim"].get<double>() > b["reclaim"].get<double>();
    });
    scanner.registry().addPaths(paths);
    return out;
}

} // namespace larkspin
