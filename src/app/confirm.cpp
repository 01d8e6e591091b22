/*
 * Turns one owner-authentication prompt into a single current token bound to a kind of change, and
 * checks that token when a command later arrives. ask either reuses a remembered approval,
 * governed by the "adminMemory" setting, or hands off to prompt, which runs the platform
 * authentication on the instance's own serial queue or inline. After a successful prompt it
 * records the approval and calls issue. Every field sits in one Locked<State>, so ask, the prompt
 * job, valid, isFresh and finish may run on different threads. Each issue overwrites the previous
 * token, so only the latest one can pass matches.
 */
#include "app/confirm.hpp"

#include "base/crypto.hpp"
#include "platform/services.hpp"
#include "store/store.hpp"

#include <algorithm>

namespace larkspin {

namespace {

// Copies done into the posted task, so the answer reaches the main thread even when the prompt ran
// on the prompt queue.
void answerOnMain(const std::function<void(Confirm::Answer)>& done, Confirm::Answer answer) {
    MainThread::post([done, answer = std::move(answer)] { done(answer); });
}

} // namespace

Confirm::Confirm(PromptThread promptThread) {
    if (promptThread == PromptThread::Own)
        promptQueue_ = std::make_unique<SerialQueue>("larkspin.auth");
}

Confirm::~Confirm() = default;

Confirm& Confirm::shared() {
    // Built on first use with the default PromptThread::Own.
    static Confirm instance;
    return instance;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& Confirm::kinds() {
    // Example: a token of kind "changes" covers six commands, among them "trash" and "quarantine";
    // the kind names are also the only kinds ask accepts.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"changes", {"trash", "organise", "quit", "loginOff", "task", "quarantine"}},
        {"putback", {"putBack"}},
        {"undo", {"undoOrganise"}},
        {"restore", {"restore"}},
        {"update", {"vulnInstall"}},
        {"selfupdate", {"updateInstall"}},
        {"fix", {"protectFix"}},
        {"erase", {"erase"}},
        {"settings", {"saveSettings"}},
    };
    return table;
}

bool Confirm::isKind(std::string_view kind) {
    const auto& table = kinds();
    return std::any_of(table.begin(), table.end(), [&](const auto& entry) { return entry.first == kind; });
}

bool Confirm::alwaysAsks(std::string_view kind) {
    return kind == "update" || kind == "selfupdate" || kind == "erase";
}

// The first entry with a matching name decides; a kind absent from the table covers nothing.
bool Confirm::covers(std::string_view kind, std::string_view command) {
    for (const auto& [name, commands] : kinds())
        if (name == kind)
            return std::find(commands.begin(), commands.end(), command) != commands.end();
    return false;
}

void Confirm::ask(const std::string& reason, const std::string& kind, bool always,
                  std::function<void(Answer)> done) {
    if (!isKind(kind)) {
        answerOnMain(done, {false, "unknown", ""});
        return;
    }
    // The memory default "ask" remembers nothing. With "5min" and an approval 200 s ago, 200 < 300
    // reuses it; at 301 s the user is prompted again.
    if (!always && !alwaysAsks(kind)) {
        std::string memory = Store::string("adminMemory", "ask");
        auto now = clock::steady();
        bool remembered = state_.with([&](const State& s) {
            if (memory == "quit")
                return s.approvedForSession;
            if (memory == "5min")
                return s.lastApproved && now - *s.lastApproved < rememberFor;
            return false;
        });
        if (remembered) {
            // A reused approval does not touch lastApproved, so the five-minute window runs from
            // the last real prompt, not from the last reuse.
            auto token = issue(false, kind);
            if (token)
                answerOnMain(done, {true, "remember", *token});
            else
                answerOnMain(done, {false, "unavailable", ""});
            return;
        }
    }
    prompt(reason, kind, std::move(done));
}

void Confirm::prompt(const std::string& reason, const std::string& kind, std::function<void(Answer)> done) {
    // The job captures this; authenticate blocks until the user answers, and a missing ownerAuth
    // service counts as Unavailable.
    auto job = [this, reason, kind, done = std::move(done)] {
        auto auth = platform::services().ownerAuth;
        auto outcome = auth ? auth->authenticate(reason) : platform::OwnerAuth::Outcome::Unavailable;
        switch (outcome) {
        case platform::OwnerAuth::Outcome::Unavailable:
            answerOnMain(done, {false, "unavailable", ""});
            return;
        case platform::OwnerAuth::Outcome::Cancelled:
            answerOnMain(done, {false, "cancelled", ""});
            return;
        case platform::OwnerAuth::Outcome::Approved:
            break;
        }
        auto now = clock::steady();
        // The session flag and time are set before issue, so they stay set even when issue then
        // fails.
        state_.with([&](State& s) {
            s.lastApproved = now;
            s.approvedForSession = true;
        });
        // A prompt that succeeded but cannot be turned into an unguessable token must not approve
        // anything: without secure random bytes there is no token worth handing out.
        auto token = issue(true, kind);
        if (token)
            answerOnMain(done, {true, "approved", *token});
        else
            answerOnMain(done, {false, "unavailable", ""});
    };
    // With PromptThread::Inline the prompt blocks the caller, but the answer is still posted to
    // the main thread.
    if (promptQueue_)
        promptQueue_->async(std::move(job));
    else
        job();
}

std::optional<std::string> Confirm::issue(bool fresh, const std::string& kind) {
    // 24 bytes give a 48-character hex token. Expiry starts 600 s out: issued at t and used at
    // t+500, it lives until t+1100. Kept busy, it still dies at t+3600 through maxAge.
    auto bytes = crypto::randomBytes(24);
    if (!bytes || bytes->size() != 24)
        return std::nullopt;
    std::string token = crypto::hex(*bytes);
    auto now = clock::steady();
    state_.with([&](State& s) {
        s.token = token;
        s.tokenKind = kind;
        s.tokenFresh = fresh;
        s.tokenIssued = now;
        s.tokenExpiry = now + idleWindow;
    });
    return token;
}

bool Confirm::matches(const State& s, std::string_view token, std::string_view command,
                      clock::SteadyTime now) {
    if (!s.token)
        return false;
    if (!(now < s.tokenExpiry))
        return false;
    if (!(now - s.tokenIssued < maxAge))
        return false;
    // Length is checked first; the final comparison takes the same time however many characters
    // match.
    if (token.size() != s.token->size())
        return false;
    if (!covers(s.tokenKind, command))
        return false;
    return crypto::equalConstantTime(token, *s.token);
}

bool Confirm::valid(std::string_view token, std::string_view command) {
    auto now = clock::steady();
    // Check and extension happen under one lock, so a concurrent finish or issue cannot slip in
    // between them.
    return state_.with([&](State& s) {
        if (!matches(s, token, command, now))
            return false;
        s.tokenExpiry = now + idleWindow;
        return true;
    });
}

bool Confirm::isFresh(std::string_view token, std::string_view command) {
    auto now = clock::steady();
    // Tokens issued from a remembered approval have tokenFresh false and never pass here.
    return state_.with([&](const State& s) { return matches(s, token, command, now) && s.tokenFresh; });
}

void Confirm::finish() {
    // Remembered approvals survive, so the next ask may still skip the prompt.
    state_.with([](State& s) {
        s.token.reset();
        s.tokenKind.clear();
    });
}

void Confirm::resetForTesting() {
    state_.with([](State& s) { s = State{}; });
}

} // namespace larkspin
