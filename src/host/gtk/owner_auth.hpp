// Owner authentication on Linux: the user's own login password, checked through PAM, asked for in a
// native dialog that shows why. The password lives only in the dialog and PAM's conversation and is
// wiped afterwards; it is never stored or logged.
#pragma once

#include "platform/services.hpp"

#include <optional>

namespace larkspin::host {

class PamOwnerAuth final : public platform::OwnerAuth {
  public:
    // scripted: a test-only answer that replaces the dialog (never set unless the program was started
    // with the test flag).
    explicit PamOwnerAuth(std::optional<Outcome> scripted = std::nullopt) : scripted_(scripted) {}
    Outcome authenticate(const std::string& reason) override;

  private:
    std::optional<Outcome> scripted_;
};

} // namespace larkspin::host
