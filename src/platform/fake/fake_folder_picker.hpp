// A folder picker for tests and the harness: answers every request with the folder it was given, or as a
// cancelled picker when it has none, and remembers the prompts it was shown.
#pragma once

#include "base/locked.hpp"
#include "platform/services.hpp"

#include <optional>
#include <string>
#include <vector>

namespace larkspin::platform::fake {

class FakeFolderPicker final : public FolderPicker {
  public:
    explicit FakeFolderPicker(std::optional<std::string> answer = std::nullopt);
    std::optional<std::string> pick(const std::string& prompt) override;

    void setAnswer(std::optional<std::string> answer);
    std::vector<std::string> prompts() const;

  private:
    struct State {
        std::optional<std::string> answer;
        std::vector<std::string> prompts;
    };
    Locked<State> state_;
};

} // namespace larkspin::platform::fake
