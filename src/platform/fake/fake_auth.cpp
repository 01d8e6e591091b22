/*
 * Fake owner authentication: each authenticate call counts a prompt, keeps its reason and returns
 * the scripted outcome, all in one locked step. The setters and readers go through the same lock,
 * so counts stay consistent across threads.
 */
#include "platform/fake/fake_auth.hpp"

namespace larkspin::platform::fake {

FakeAuth::FakeAuth(Outcome outcome) : state_(State{outcome, 0, {}}) {}

OwnerAuth::Outcome FakeAuth::authenticate(const std::string& reason) {
    return state_.with([&](State& s) {
        ++s.prompts;
        s.lastReason = reason;
        return s.outcome;
    });
}

void FakeAuth::setOutcome(Outcome outcome) {
    state_.with([&](State& s) { s.outcome = outcome; });
}

int FakeAuth::prompts() const {
    return state_.with([](const State& s) { return s.prompts; });
}

std::string FakeAuth::lastReason() const {
    return state_.with([](const State& s) { return s.lastReason; });
}

} // namespace larkspin::platform::fake
