// The administrator step on Linux: polkit's pkexec runs the command line with /bin/sh as root after
// the desktop's authentication agent has asked for an administrator's password.
//
// pkexec's own dialog shows a fixed sentence of polkit's ("Authentication is needed to run … as the
// super user"): pkexec sets the message detail itself, and polkit takes a caller's message only from a
// process running as root. So the caller's sentence is shown first in a dialog of the program's own
// (Options::confirm); declining it is a dismissal, and nothing runs.
//
// pkexec's exit status: 126 when the user dismissed the agent's dialog, 127 when authorization failed
// or could not be obtained (no agent, not allowed), otherwise the command's own status. A command that
// itself exits 126 is passed back as 125, so it is never read as a dismissal.
#pragma once

#include "platform/services.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace larkspin::platform::linux_os {

class PkexecAdmin final : public AdminRunner {
  public:
    struct Options {
        std::string pkexec = "/usr/bin/pkexec";
        // Shows the caller's sentence and asks to go on; false: the user declined. Unset: nothing is
        // shown first (the caller has shown it, or there is no one to show it to).
        std::function<bool(const std::string& prompt)> confirm;
        // Runs the blocking pkexec call; a windowed host runs it on a helper thread while its own loop
        // keeps drawing. Unset: called directly.
        std::function<void(const std::function<void()>& blocking)> runAside;
        // How long the password dialog and the command together may take.
        std::chrono::seconds limit{3600};
    };

    explicit PkexecAdmin(Options options) : options_(std::move(options)) {}
    Outcome run(const std::string& commandLine, const std::string& prompt) override;

    // pkexec's arguments for one command line (after the pkexec path itself).
    static std::vector<std::string> arguments(const std::string& commandLine);
    // The outcome of pkexec's exit status and output (status -1: pkexec could not be started).
    static Outcome read(int status, std::string output);

  private:
    Options options_;
};

} // namespace larkspin::platform::linux_os
