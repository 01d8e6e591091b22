// A keychain for tests and the harness: items kept in memory, or in a JSON file when given one (so the
// harness keeps its sealing key between runs). It can be told to refuse, as a locked keychain would. A
// change that cannot be written to its file fails and is not kept.
#pragma once

#include "base/locked.hpp"
#include "platform/services.hpp"

#include <map>
#include <optional>
#include <string>

namespace larkspin::platform::fake {

class FakeKeychain final : public KeychainStore {
  public:
    explicit FakeKeychain(std::optional<std::string> file = std::nullopt);

    Read read(const std::string& service, const std::string& account, bool allowPrompt) override;
    Status add(const std::string& service, const std::string& account, const std::string& label,
               const std::string& description, const std::string& data, bool allowPrompt) override;
    Status update(const std::string& service, const std::string& account, const std::string& data,
                  bool allowPrompt) override;
    Status remove(const std::string& service, const std::string& account) override;

    // Every call is refused while set (a denied or unreachable keychain).
    void setRefusing(bool refusing);
    // Calls that may not prompt are refused while set (a locked keychain that would ask to unlock).
    void setLocked(bool locked);
    // Counts calls that would have shown a prompt (allowed to prompt while locked).
    int promptsShown() const;

  private:
    struct State {
        std::map<std::string, std::string> items; // "service\naccount" → data
        bool refusing = false;
        bool locked = false;
        int prompts = 0;
    };
    std::optional<Status> gate(State& s, bool allowPrompt);
    // Writes the items to the file, when there is one; false when they could not be written whole.
    bool save(const State& s) const;

    std::optional<std::string> file_;
    Locked<State> state_;
};

} // namespace larkspin::platform::fake
