// Owner authentication for tests and the harness: answers with a scripted outcome and counts prompts.
#pragma once

#include "base/locked.hpp"
#include "platform/services.hpp"

#include <string>

namespace larkspin::platform::fake {

class FakeAuth final : public OwnerAuth {
  public:
    explicit FakeAuth(Outcome outcome = Outcome::Approved);

    Outcome authenticate(const std::string& reason) override;

    void setOutcome(Outcome outcome);
    int prompts() const;
    std::string lastReason() const;

  private:
    struct State {
        Outcome outcome;
        int prompts = 0;
        std::string lastReason;
    };
    Locked<State> state_;
};

} // namespace larkspin::platform::fake
