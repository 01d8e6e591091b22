// Running a program as a child process: a fixed environment (PATH, LANG, HOME), stdin from /dev/null,
// stdout and stderr on one pipe, the whole process group killed when it outlives the time limit. The
// guard's tool runner (Guard::run) and the privileged-command services both use it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace larkspin::platform {

struct ProcessResult {
    int status = -1;    // exit status; -1 when the launch failed; 128 + signal when killed
    std::string output; // stdout and stderr together, invalid UTF-8 repaired
};

ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                         std::chrono::seconds timeout = std::chrono::seconds(120));

} // namespace larkspin::platform
