// The administrator step for tests and the harness. It approves (running the command line with /bin/sh -c
// under this process's own rights), answers as a dismissed prompt, or fails; every request can be
// appended to a log file as one JSON line {"prompt": …, "command": …}.
//
// FakeAdmin is the whole step (the linux profile's shape: command and prompt arrive as they are).
// FakeAppleScript stands for the Mac's scripting host: it reads the "do shell script … with prompt …
// with administrator privileges" source back into its two string literals and answers as the host would
// (error -128 for a dismissed dialog, an error record for a failure), so the mac profile's source is the
// one actually built and parsed.
#pragma once

#include "base/locked.hpp"
#include "platform/admin_script.hpp"
#include "platform/services.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspin::platform::fake {

class FakeAdmin final : public AdminRunner {
  public:
    enum class Mode { Approve, Cancel, Fail };
    struct Request {
        std::string prompt;
        std::string command;
    };

    explicit FakeAdmin(Mode mode = Mode::Approve, std::optional<std::string> logFile = std::nullopt);

    Outcome run(const std::string& commandLine, const std::string& prompt) override;

    void setMode(Mode mode);
    std::vector<Request> requests() const;

    // What the failing step says.
    static constexpr std::string_view failMessage = "The administrator step failed.";

  private:
    struct State {
        Mode mode;
        std::vector<Request> requests;
    };
    Locked<State> state_;
    std::optional<std::string> logFile_;
};

class FakeAppleScript final : public ScriptRunner {
  public:
    explicit FakeAppleScript(std::shared_ptr<FakeAdmin> admin) : admin_(std::move(admin)) {}
    // A source that is not exactly one administrator "do shell script" gets an error record, as a
    // script the host cannot compile would.
    ScriptAnswer execute(const std::string& source) override;

    // The two literals of an administrator "do shell script" source, or nothing when the text is not
    // exactly that shape.
    static std::optional<FakeAdmin::Request> parse(std::string_view source);

  private:
    std::shared_ptr<FakeAdmin> admin_;
};

} // namespace larkspin::platform::fake
