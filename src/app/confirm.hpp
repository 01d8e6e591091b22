// Approvals. One successful owner authentication becomes one short-lived token bound to a kind of change;
// the dispatcher checks that token before any command that changes the machine runs.
#pragma once

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/queue.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspin {

class Confirm {
  public:
    struct Answer {
        bool ok = false;
        std::string how; // "approved", "remember", "cancelled", "unavailable" or "unknown"
        std::string token;
    };

    // Where the owner-authentication prompt runs. The real prompt blocks until the user answers, so the
    // shared instance keeps it off the main thread on a thread of its own; tests run it inline.
    enum class PromptThread { Own, Inline };

    explicit Confirm(PromptThread promptThread = PromptThread::Own);
    ~Confirm();
    Confirm(const Confirm&) = delete;
    Confirm& operator=(const Confirm&) = delete;

    static Confirm& shared();

    // Kinds and the commands each one covers.
    static const std::vector<std::pair<std::string, std::vector<std::string>>>& kinds();
    static bool isKind(std::string_view kind);
    // Kinds that never use a remembered approval.
    static bool alwaysAsks(std::string_view kind);
    static bool covers(std::string_view kind, std::string_view command);

    // Called on the main thread. done is always called once, on the main thread.
    void ask(const std::string& reason, const std::string& kind, bool always,
             std::function<void(Answer)> done);

    // True when token is the current token, still alive, and its kind covers command; pushes its expiry
    // forward by the idle window.
    bool valid(std::string_view token, std::string_view command);
    // valid without extending, and only for a token issued straight after a prompt.
    bool isFresh(std::string_view token, std::string_view command);
    // Forgets the current token.
    void finish();

    // Tests only: back to the state at start (no token, nothing remembered).
    void resetForTesting();

    static constexpr std::chrono::seconds idleWindow{600};
    static constexpr std::chrono::seconds maxAge{3600};
    static constexpr std::chrono::seconds rememberFor{300};

  private:
    struct State {
        // Remembered approvals (written when a prompt succeeds).
        std::optional<clock::SteadyTime> lastApproved;
        bool approvedForSession = false;
        // The one current token.
        std::optional<std::string> token;
        std::string tokenKind;
        bool tokenFresh = false;
        clock::SteadyTime tokenIssued{};
        clock::SteadyTime tokenExpiry{};
    };

    // A new token replacing any earlier one; nothing when the secure random source fails.
    std::optional<std::string> issue(bool fresh, const std::string& kind);
    static bool matches(const State& s, std::string_view token, std::string_view command,
                        clock::SteadyTime now);
    void prompt(const std::string& reason, const std::string& kind, std::function<void(Answer)> done);

    Locked<State> state_;
    // Declared last so that it stops (finishing any prompt in flight) before the state goes away.
    std::unique_ptr<SerialQueue> promptQueue_;
};

} // namespace larkspin
