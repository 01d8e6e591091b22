#include "scan/mapped_read.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace larkspin::mapped {

namespace {

// The two ranges the calling thread is comparing, and where to go back to when reading one of them
// raised SIGBUS.
struct Guard {
    sigjmp_buf jump;
    const char* first = nullptr;
    const char* second = nullptr;
    std::size_t n = 0;
    volatile sig_atomic_t faulted = 0; // 1: the first range, 2: the second
};

// Set only while this thread compares. The library is linked into the program, so the variable lives
// in the thread's static block and reading it in a signal handler is safe.
thread_local Guard* tGuard = nullptr;

struct sigaction gPrevious;
std::once_flag gInstalled;

bool inside(const void* address, const char* from, std::size_t n) {
    auto a = reinterpret_cast<std::uintptr_t>(address), f = reinterpret_cast<std::uintptr_t>(from);
    return a >= f && a - f < n;
}

void onBus(int signal, siginfo_t* info, void* context) {
    if (Guard* guard = tGuard) {
        int which = inside(info->si_addr, guard->first, guard->n)    ? 1
                    : inside(info->si_addr, guard->second, guard->n) ? 2
                                                                     : 0;
        if (which != 0) {
            guard->faulted = which;
            tGuard = nullptr;
            siglongjmp(guard->jump, 1);
        }
    }
    // Not a read of ours: what would have happened had this handler not been installed.
    if (gPrevious.sa_flags & SA_SIGINFO) {
        if (gPrevious.sa_sigaction) {
            gPrevious.sa_sigaction(signal, info, context);
            return;
        }
    } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
        gPrevious.sa_handler(signal);
        return;
    }
    // The default action. (A SIGBUS raised by a fault cannot be ignored either.) Returning runs the
    // faulting access again, which now ends the program as it would have.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
}

void installHandler() {
    std::call_once(gInstalled, [] {
        struct sigaction action {};
        action.sa_sigaction = onBus;
        sigemptyset(&action.sa_mask);
        // SA_NODEFER: leaving the handler through siglongjmp must not leave SIGBUS blocked on the thread
        // (saving and restoring the signal mask at every comparison would cost a system call each).
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigaction(SIGBUS, &action, &gPrevious);
    });
}

bool readFully(int fd, char* buffer, std::size_t n, std::int64_t offset) {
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

} // namespace

Reader::Reader(int fd, std::int64_t size, std::size_t window)
    : fd_(fd), size_(size), window_(std::max<std::size_t>(window, 1)) {}

Reader::Reader(Reader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), window_(other.window_),
      map_(std::exchange(other.map_, nullptr)), mapStart_(other.mapStart_), mapLength_(other.mapLength_),
      copy_(other.copy_) {}

Reader& Reader::operator=(Reader&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        window_ = other.window_;
        map_ = std::exchange(other.map_, nullptr);
        mapStart_ = other.mapStart_;
        mapLength_ = other.mapLength_;
        copy_ = other.copy_;
    }
    return *this;
}

Reader::~Reader() {
    close();
}

void Reader::unmap() {
    if (map_)
        ::munmap(map_, mapLength_);
    map_ = nullptr;
}

void Reader::close() {
    unmap();
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

const char* Reader::at(std::int64_t offset, std::size_t n, char* buffer) {
    if (fd_ < 0 || offset < 0 || n == 0 || offset + static_cast<std::int64_t>(n) > size_)
        return nullptr;
    if (!copy_) {
        const auto end = offset + static_cast<std::int64_t>(n);
        if (map_ && offset >= mapStart_ && end <= mapStart_ + static_cast<std::int64_t>(mapLength_))
            return map_ + (offset - mapStart_);
        unmap();
        static const std::int64_t page = ::sysconf(_SC_PAGESIZE);
        const std::int64_t start = offset - offset % page;
        const auto length = static_cast<std::size_t>(
            std::min(size_ - start, std::max(static_cast<std::int64_t>(window_), end - start)));
        installHandler();
        void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(start));
        if (map != MAP_FAILED) {
            // The kernel reads ahead further for a mapping read from start to end.
            (void)::madvise(map, length, MADV_SEQUENTIAL);
            map_ = static_cast<char*>(map);
            mapStart_ = start;
            mapLength_ = length;
            return map_ + (offset - start);
        }
        copy_ = true;
    }
    return readFully(fd_, buffer, n, offset) ? buffer : nullptr;
}

bool Reader::stillOfSize() const {
    struct stat st;
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size == size_;
}

Outcome compare(const char* a, const char* b, std::size_t n) {
    Guard guard;
    guard.first = a;
    guard.second = b;
    guard.n = n;
    if (sigsetjmp(guard.jump, 0) != 0)
        return guard.faulted == 1 ? Outcome::FirstUnreadable : Outcome::SecondUnreadable;
    tGuard = &guard;
    // The fences keep the compiler from moving the comparison's reads out from between the two stores.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const int order = std::memcmp(a, b, n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tGuard = nullptr;
    return order == 0 ? Outcome::Same : Outcome::Different;
}

} // namespace larkspin::mapped
