/*
 * Implements the fake administrator step and a fake scripting host in front of it. FakeAdmin::run
 * records each request under the lock, optionally appends it as one JSON line to the log file, and
 * then answers by mode: cancel, fail, or run the command with /bin/sh -c under a 600-second limit.
 * FakeAppleScript parses the source that adminScriptSource builds back into its command and prompt
 * with takeWord and takeLiteral. It passes them to FakeAdmin::run and encodes the outcome as a
 * ScriptAnswer. ScriptedAdmin::read then decodes that answer into the same outcome.
 */
#include "platform/fake/fake_admin.hpp"

#include "base/json.hpp"
#include "platform/process.hpp"

#include <cstdio>

namespace larkspin::platform::fake {

namespace {

// Long enough for any maintenance command a test runs; a hung one still ends.
constexpr std::chrono::seconds commandLimit{600};

// One line appended with O_APPEND semantics, so requests from several threads never interleave.
void appendLine(const std::string& file, const std::string& line) {
    // Logging is best effort: when the file cannot be opened the line is dropped and the request
    // still goes ahead.
    std::FILE* f = std::fopen(file.c_str(), "a");
    if (!f)
        return;
    (void)std::fwrite(line.data(), 1, line.size(), f);
    (void)std::fputc('\n', f);
    (void)std::fclose(f);
}

// One AppleScript string literal at the front of text: its value, and text moved past it.
std::optional<std::string> takeLiteral(std::string_view& text) {
    if (text.empty() || text.front() != '"')
        return std::nullopt;
    std::string value;
    // Scans from just after the opening quote; e.g. text "a\"b" rest yields a"b and leaves text as
    // " rest".
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            // i + 1 also removes the closing quote. text is changed only on success, so a failed
            // parse leaves it untouched.
            text.remove_prefix(i + 1);
            return value;
        }
        if (c == '\\') {
            // A backslash as the last character is an unfinished escape.
            if (++i == text.size())
                return std::nullopt;
            c = text[i];
            // The builder only writes \\ and \"; anything else is not its output.
            if (c != '\\' && c != '"')
                return std::nullopt;
        }
        value.push_back(c);
    }
    // No closing quote was found.
    return std::nullopt;
}

bool takeWord(std::string_view& text, std::string_view word) {
    // An exact, case-sensitive prefix match; substr clamps when text is shorter than word, so that
    // case simply fails.
    if (text.substr(0, word.size()) != word)
        return false;
    text.remove_prefix(word.size());
    return true;
}

} // namespace

FakeAdmin::FakeAdmin(Mode mode, std::optional<std::string> logFile)
    : state_(State{mode, {}}), logFile_(std::move(logFile)) {}

void FakeAdmin::setMode(Mode mode) {
    state_.with([&](State& s) { s.mode = mode; });
}

std::vector<FakeAdmin::Request> FakeAdmin::requests() const {
    return state_.with([](const State& s) { return s.requests; });
}

AdminRunner::Outcome FakeAdmin::run(const std::string& commandLine, const std::string& prompt) {
    // The request is recorded and the mode read in one locked step; the command then runs outside
    // the lock, so other requests and setMode are not held up while it runs.
    Mode mode = state_.with([&](State& s) {
        s.requests.push_back({prompt, commandLine});
        return s.mode;
    });
    if (logFile_) {
        // In the order the log's readers are told: the sentence, then the command line.
        nlohmann::ordered_json line = {{"prompt", prompt}, {"command", commandLine}};
        // Dumped on one line (indent -1); the replace handler substitutes invalid UTF-8 in the
        // prompt or command instead of throwing.
        appendLine(*logFile_, line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
    switch (mode) {
    case Mode::Cancel:
        return {Outcome::Kind::Cancelled, "User canceled."};
    case Mode::Fail:
        return {Outcome::Kind::Failed, std::string(failMessage)};
    case Mode::Approve:
        break;
    }
    auto result = runProcess("/bin/sh", {"-c", commandLine}, commandLimit);
    if (result.status == 0)
        return {Outcome::Kind::Ok, std::move(result.output)};
    // A non-zero exit with no output gets the same generic text ScriptedAdmin::read uses when the
    // host gives none.
    if (result.output.empty())
        result.output = commandFailedMessage;
    return {Outcome::Kind::Failed, std::move(result.output)};
}

std::optional<FakeAdmin::Request> FakeAppleScript::parse(std::string_view source) {
    FakeAdmin::Request request;
    if (!takeWord(source, "do shell script "))
        return std::nullopt;
    auto command = takeLiteral(source);
    if (!command || !takeWord(source, " with prompt "))
        return std::nullopt;
    auto prompt = takeLiteral(source);
    // The suffix must end the source exactly, so trailing text after it is rejected.
    if (!prompt || source != " with administrator privileges")
        return std::nullopt;
    return FakeAdmin::Request{std::move(*prompt), std::move(*command)};
}

ScriptAnswer FakeAppleScript::execute(const std::string& source) {
    ScriptAnswer answer;
    auto request = parse(source);
    if (!request) {
        answer.error = true;
        answer.errorNumber = -2740; // the host's number for a script it cannot compile
        answer.errorMessage = "The fake scripting host runs only administrator shell scripts.";
        return answer;
    }
    auto outcome = admin_->run(request->command, request->prompt);
    switch (outcome.kind) {
    case AdminRunner::Outcome::Kind::Ok:
        answer.value = std::move(outcome.output);
        break;
    // Encoded as -128 so that ScriptedAdmin::read reports a cancel.
    case AdminRunner::Outcome::Kind::Cancelled:
        answer.error = true;
        answer.errorNumber = userCancelledNumber;
        answer.errorMessage = std::move(outcome.output);
        break;
    case AdminRunner::Outcome::Kind::Failed:
        answer.error = true;
        // Any number other than -128 makes ScriptedAdmin::read report a failure carrying this
        // message.
        answer.errorNumber = 1;
        answer.errorMessage = std::move(outcome.output);
        break;
    }
    return answer;
}

} // namespace larkspin::platform::fake
