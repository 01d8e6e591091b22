/*
 * Builds the administrator "do shell script" source for a command and prompt, and reads the
 * scripting host's answer back into an AdminRunner outcome. run passes the built source through
 * the injected ScriptRunner and hands its answer to read.
 */
#include "platform/admin_script.hpp"

#include "base/paths.hpp"

namespace larkspin::platform {

std::string adminScriptSource(std::string_view command, std::string_view prompt) {
    return "do shell script " + paths::asQuote(command) + " with prompt " + paths::asQuote(prompt) +
           " with administrator privileges";
}

AdminRunner::Outcome ScriptedAdmin::read(const ScriptAnswer& answer) {
    using Kind = Outcome::Kind;
    if (answer.error) {
        // Only the number -128 counts as a cancel; an error with another number, or with no
        // number, is a failure.
        if (answer.errorNumber && *answer.errorNumber == userCancelledNumber)
            return {Kind::Cancelled, answer.errorMessage.value_or("")};
        return {Kind::Failed, answer.errorMessage.value_or(std::string(commandFailedMessage))};
    }
    return {Kind::Ok, answer.value.value_or("")};
}

AdminRunner::Outcome ScriptedAdmin::run(const std::string& commandLine, const std::string& prompt) {
    return read(runner_->execute(adminScriptSource(commandLine, prompt)));
}

} // namespace larkspin::platform
