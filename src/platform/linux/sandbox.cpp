/*
 * Probes bubblewrap by spawning it once with the sandbox's namespace flags around /bin/true, its
 * standard streams on /dev/null, then polling for its exit; each way the probe can fail returns
 * its own sentence, and only a zero exit returns nothing.
 */
#include "platform/linux/sandbox.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ; // NOLINT(readability-redundant-declaration): posix_spawn passes it on

namespace larkspin::platform::linux_os {

std::optional<std::string> sandboxUnavailable(const std::string& bwrap) {
    if (::access(bwrap.c_str(), X_OK) != 0)
        return "bubblewrap is not installed (" + bwrap + " is missing)";

    // The whole host tree is bound read-only so /bin/true exists inside, and --die-with-parent
    // ends the probe if this process dies first.
    std::vector<std::string> args = {bwrap,
                                     "--ro-bind",
                                     "/",
                                     "/",
                                     "--unshare-pid",
                                     "--unshare-ipc",
                                     "--unshare-uts",
                                     "--unshare-net",
                                     "--die-with-parent",
                                     "--",
                                     "/bin/true"};
    // argv points into the strings of args, so args must stay alive until posix_spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // bwrap's own complaint would only repeat the sentence below on the terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn reports failure through its return value, not through errno.
    int spawned = ::posix_spawn(&pid, bwrap.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return "bubblewrap (" + bwrap + ") could not be started";

    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        // With WNOHANG this returns 0 while the child still runs; an interrupted wait is retried
        // rather than treated as a failure.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return "bubblewrap (" + bwrap + ") could not be waited for";
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return "bubblewrap (" + bwrap + ") did not finish its trial run";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Any nonzero exit or death by signal is read as bwrap being unable to set up the namespaces.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return std::nullopt;
    return "bubblewrap cannot make its namespaces here (user namespaces are turned off or restricted)";
}

} // namespace larkspin::platform::linux_os
