// The scripting host for tests and the harness: a Finder that does what it is told (moving items to the
// Trash and emptying it with the rights this process has), or answers as if the user cancelled its
// password prompt, or fails. Every request is remembered.
#pragma once

#include "base/locked.hpp"
#include "platform/services.hpp"

#include <string>
#include <vector>

namespace larkspin::platform::fake {

class FakeScripts final : public ScriptHost {
  public:
    enum class Finder { Ok, Cancel, Fail };

    explicit FakeScripts(Finder finder = Finder::Ok);

    Outcome finderTrash(const std::vector<std::string>& paths) override;
    Outcome finderEmptyTrash() override;
    Outcome notify(const std::string& title, const std::string& text) override;
    Outcome addReminder(const std::string& list, const std::string& title, const std::string& notes) override;
    Json loginItems() override;
    Outcome removeLoginItem(const std::string& name) override;

    void setFinder(Finder finder);
    // Everything asked for so far, in order: "trash:PATH" (one per path), "empty", "notify:TITLE",
    // "reminder:LIST:TITLE", "loginOff:NAME".
    std::vector<std::string> requests() const;

    // What the failing Finder says.
    static constexpr std::string_view failMessage = "Finder got an error: The operation can't be completed.";

  private:
    struct State {
        Finder finder;
        std::vector<std::string> requests;
    };
    // Records the request and answers how the scripted Finder would, before any work.
    Finder record(std::vector<std::string> what);
    Locked<State> state_;
};

} // namespace larkspin::platform::fake
