// The administrator step through the system's scripting host: one "do shell script" source per request,
// with the caller's sentence as the password dialog's prompt. The host that executes the source is a
// ScriptRunner (the in-process script runner on a Mac; a fake in the harness), so how the source is built
// and how its answer is read are the same everywhere.
#pragma once

#include "platform/services.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace larkspin::platform {

// What executing a script answered: an error record (number and message, either possibly absent) or
// the returned descriptor's string value.
struct ScriptAnswer {
    bool error = false;
    std::optional<long long> errorNumber;
    std::optional<std::string> errorMessage;
    std::optional<std::string> value;
};

class ScriptRunner {
  public:
    virtual ~ScriptRunner() = default;
    // Compiles and executes source; blocks until it has finished.
    virtual ScriptAnswer execute(const std::string& source) = 0;
};

// "do shell script " + asQuote(command) + " with prompt " + asQuote(prompt) + " with administrator
// privileges". The command is already a shell line (its paths shell-quoted by the caller); nothing is
// added to it.
std::string adminScriptSource(std::string_view command, std::string_view prompt);

// The scripting host's number for a dismissed password dialog.
inline constexpr long long userCancelledNumber = -128;
// The failure's text when the host gives none.
inline constexpr std::string_view commandFailedMessage = "The command failed.";

class ScriptedAdmin final : public AdminRunner {
  public:
    explicit ScriptedAdmin(std::shared_ptr<ScriptRunner> runner) : runner_(std::move(runner)) {}
    // An error record numbered -128 is a dismissed dialog; any other is a failure with the record's
    // message (or "The command failed."); no error is success with the string value, or empty.
    Outcome run(const std::string& commandLine, const std::string& prompt) override;
    static Outcome read(const ScriptAnswer& answer);

  private:
    std::shared_ptr<ScriptRunner> runner_;
};

} // namespace larkspin::platform
