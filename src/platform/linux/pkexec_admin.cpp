/*
 * Builds pkexec's argument list around a caller's command line, runs it after an optional
 * confirmation on an optional caller-supplied runner, and maps pkexec's exit status and output
 * onto an Ok, Cancelled or Failed outcome.
 */
#include "platform/linux/pkexec_admin.hpp"

#include "platform/admin_script.hpp"
#include "platform/process.hpp"

namespace larkspin::platform::linux_os {

namespace {

// Runs the line in a shell of its own and keeps its status 126 apart from pkexec's dismissal.
constexpr const char* wrapper = "/bin/sh -c \"$1\"; s=$?; [ \"$s\" -ne 126 ] || s=125; exit \"$s\"";

} // namespace

std::vector<std::string> PkexecAdmin::arguments(const std::string& commandLine) {
    // pkexec runs /bin/sh with the wrapper as its script; "sh" fills $0, so the command line
    // arrives as $1 and is never spliced into the wrapper's own text.
    return {"/bin/sh", "-c", wrapper, "sh", commandLine};
}

AdminRunner::Outcome PkexecAdmin::read(int status, std::string output) {
    if (status == 0)
        return {Outcome::Kind::Ok, std::move(output)};
    if (status == 126)
        return {Outcome::Kind::Cancelled, std::move(output)};
    if (status == -1)
        return {Outcome::Kind::Failed, "The administrator step could not start: " + output};
    if (output.empty())
        output = commandFailedMessage;
    return {Outcome::Kind::Failed, std::move(output)};
}

AdminRunner::Outcome PkexecAdmin::run(const std::string& commandLine, const std::string& prompt) {
    if (options_.confirm && !options_.confirm(prompt))
        return {Outcome::Kind::Cancelled, {}};
    ProcessResult result;
    // result is captured by reference and read right after, so runAside must not return before
    // blocking has run.
    auto blocking = [&] { result = runProcess(options_.pkexec, arguments(commandLine), options_.limit); };
    if (options_.runAside)
        options_.runAside(blocking);
    else
        blocking();
    return read(result.status, std::move(result.output));
}

} // namespace larkspin::platform::linux_os
