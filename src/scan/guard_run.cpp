// The guard's tool runner: the platform's process runner, under the guard's name so engines ask one place.
#include "scan/guard.hpp"

#include "platform/process.hpp"

namespace larkspin::Guard {

RunResult run(const std::string& executable, const std::vector<std::string>& arguments,
              std::chrono::seconds timeout) {
    auto r = platform::runProcess(executable, arguments, timeout);
    return {r.status, std::move(r.output)};
}

} // namespace larkspin::Guard
