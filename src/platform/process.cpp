// The process runner: one program at a time per call, with a fixed environment and a time limit.
#include "platform/process.hpp"

#include "base/text.hpp"
#include "platform/services.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace larkspin::platform {


namespace {

using Clock = std::chrono::steady_clock;

// strerror_r comes in two shapes (GNU returns the text, POSIX fills the buffer); accept either.
[[maybe_unused]] const char* pickError(int rc, const char* buffer) {
    return rc == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* pickError(const char* text, const char*) { return text; }

std::string errorText(int code) {
    char buffer[256] = {};
    return pickError(strerror_r(code, buffer, sizeof buffer), buffer);
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// The spawn attributes and file actions, destroyed on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actionsReady = false, attrReady = false;
    ~SpawnSetup() {
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
        if (attrReady) posix_spawnattr_destroy(&attr);
    }
};

int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

int waitFor(pid_t pid) {
    int waitStatus = 0;
    while (waitpid(pid, &waitStatus, 0) < 0)
        if (errno != EINTR) return -1;
    return statusOf(waitStatus);
}

} // namespace

ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                         std::chrono::seconds timeout) {
    ProcessResult result;
    int fds[2];
    // Close-on-exec, so a tool started at the same moment by another thread never inherits our pipe
    // and keeps it open past our child's end.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        result.output = errorText(errno);
        return result;
    }
    Fd readEnd(fds[0]), writeEnd(fds[1]);

    SpawnSetup setup;
    int rc = posix_spawn_file_actions_init(&setup.actions);
    if (rc == 0) {
        setup.actionsReady = true;
        rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.fd, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.fd, STDERR_FILENO);
    if (rc == 0) rc = posix_spawnattr_init(&setup.attr);
    if (rc == 0) {
        setup.attrReady = true;
        // Its own process group, so the time limit also ends whatever the tool started itself; default
        // signal handling and an empty mask whatever this process has set up.
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETSIGDEF);
        if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
        if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
        if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
    }
    if (rc != 0) {
        result.output = errorText(rc);
        return result;
    }

    std::vector<std::string> envText = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=en_US.UTF-8",
                                        "HOME=" + places().home};
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    rc = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) {
        result.output = errorText(rc);
        return result;
    }
    writeEnd.reset(); // only the child writes now; its end of the pipe closing is our end of input

    // Read until the pipe closes. At the time limit the whole group is killed; after that the pipe is
    // read only briefly, in case something outside the group still holds it open.
    std::string output;
    auto deadline = Clock::now() + timeout;
    bool killed = false;
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            if (killed) break;
            kill(-pid, SIGKILL);
            killed = true;
            deadline = Clock::now() + std::chrono::seconds(1);
            continue;
        }
        pollfd pfd{readEnd.fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        ssize_t n = read(readEnd.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    readEnd.reset();
    // The tool may still run with its output closed, or have handed the pipe to a child of its own;
    // until the limit it gets its time, then the group is killed. Waiting reaps it either way.
    if (!killed) {
        for (;;) {
            int waitStatus = 0;
            pid_t done = waitpid(pid, &waitStatus, WNOHANG);
            if (done == pid) {
                result.status = statusOf(waitStatus);
                result.output = text::repairUtf8(output);
                return result;
            }
            if (done < 0 && errno != EINTR) break;
            if (Clock::now() >= deadline) {
                kill(-pid, SIGKILL);
                break;
            }
            usleep(10'000);
        }
    }
    result.status = waitFor(pid);
    result.output = text::repairUtf8(output);
    return result;
}

} // namespace larkspin::platform
