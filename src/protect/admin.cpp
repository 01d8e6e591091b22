/*
 * Runs one command line as root through the platform's administrator runner and turns its
 * three-way answer into an Outcome. onMain makes the same call on the main thread and waits for
 * it, since the prompt belongs to the window.
 */
#include "protect/admin.hpp"

#include "base/queue.hpp"
#include "platform/admin_script.hpp"
#include "platform/services.hpp"

namespace larkspin::Admin {

Outcome run(const std::string& command, const std::string& prompt) {
    auto runner = platform::services().admin;
    // With no runner installed, the call reports a plain failure rather than a cancellation, so
    // callers show an error.
    if (!runner)
        return {false, std::string(platform::commandFailedMessage), false};
    auto answer = runner->run(command, prompt);
    using Kind = platform::AdminRunner::Outcome::Kind;
    switch (answer.kind) {
    case Kind::Ok:
        return {true, std::move(answer.output), false};
    case Kind::Cancelled:
        return {false, std::move(answer.output), true};
    case Kind::Failed:
        break;
    }
    // A failed run with no output still gets the shared failure message, so a failed Outcome
    // always carries text.
    if (answer.output.empty())
        answer.output = platform::commandFailedMessage;
    return {false, std::move(answer.output), false};
}

Outcome onMain(const std::string& command, const std::string& prompt) {
    Outcome outcome;
    MainThread::sync([&] { outcome = run(command, prompt); });
    return outcome;
}

} // namespace larkspin::Admin
