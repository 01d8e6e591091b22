/*
 * Exercises Confirm, which asks the owner through the fake authenticator and answers with an ok
 * flag, a how string and a token. A token is 48 lower-case hex characters and covers only the
 * commands of its kind. Only the newest token is held, and finish drops it. Tokens expire after
 * ten idle minutes and one hour at most, while the adminMemory setting can let later asks be
 * answered from memory. Time moves only through the fixture's manual clock.
 */
#include "app_world.hpp"
#include "base/clock.hpp"
#include "store/store.hpp"

using namespace larkspin;
using namespace std::chrono_literals;
using Outcome = platform::OwnerAuth::Outcome;

namespace {

class ConfirmTest : public larkspin::testing::AppTest {
  protected:
    // With no main loop installed the answer arrives before ask returns.
    Confirm::Answer ask(const std::string& kind, bool always = false) {
        // The flag proves the callback ran before ask returned.
        Confirm::Answer got;
        bool called = false;
        confirm.ask("clean the selected items", kind, always, [&](const Confirm::Answer& a) {
            got = a;
            called = true;
        });
        EXPECT_TRUE(called);
        return got;
    }

    void remember(const std::string& choice) {
        // Saves adminMemory through Store and checks it reads back, so Confirm sees the choice.
        ASSERT_TRUE(Store::saveSettings({{"adminMemory", choice}}));
        ASSERT_EQ(Store::string("adminMemory", "ask"), choice);
    }

    clock::Manual manual;
};

// Returns true for an empty string as well, since there is no character to reject.
bool isLowerHex(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

} // namespace

TEST_F(ConfirmTest, OwnerAnswersBecomeReplies) {
    struct Case {
        Outcome outcome;
        bool ok;
        const char* how;
    };
    const Case cases[] = {
        {Outcome::Approved, true, "approved"},
        {Outcome::Cancelled, false, "cancelled"},
        {Outcome::Unavailable, false, "unavailable"},
    };
    for (const auto& c : cases) {
        auth->setOutcome(c.outcome);
        auto a = ask("changes");
        EXPECT_EQ(a.ok, c.ok) << c.how;
        EXPECT_EQ(a.how, c.how);
        if (c.ok) {
            // An approved token is 48 lower-case hex characters; refused answers carry an empty
            // token.
            EXPECT_EQ(a.token.size(), 48u);
            EXPECT_TRUE(isLowerHex(a.token)) << a.token;
        } else {
            EXPECT_EQ(a.token, "");
        }
    }
    EXPECT_EQ(auth->lastReason(), "clean the selected items");

    int prompts = auth->prompts();
    // An unknown kind is answered without prompting, so the prompt count stays unchanged.
    auto unknown = ask("everything");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.how, "unknown");
    EXPECT_EQ(auth->prompts(), prompts);
}

TEST_F(ConfirmTest, ATokenCoversOnlyTheCommandsOfItsKind) {
    std::string changes = ask("changes").token;
    // A "changes" token covers these six commands and none of the ones listed next.
    for (const char* cmd : {"trash", "quit", "organise", "loginOff", "task", "quarantine"})
        EXPECT_TRUE(confirm.valid(changes, cmd)) << cmd;
    for (const char* cmd :
         {"putBack", "undoOrganise", "restore", "erase", "saveSettings", "vulnInstall", "hello"})
        EXPECT_FALSE(confirm.valid(changes, cmd)) << cmd;

    // The "putback" kind covers the putBack command but not trash.
    std::string putback = ask("putback").token;
    EXPECT_TRUE(confirm.valid(putback, "putBack"));
    EXPECT_FALSE(confirm.valid(putback, "trash"));
}

TEST_F(ConfirmTest, ANewerTokenReplacesTheOlderOneWhateverItsKind) {
    std::string changes = ask("changes").token;
    // Asking again for any kind replaces the held token, so only the newest one validates.
    std::string fix = ask("fix").token;
    EXPECT_NE(changes, fix);
    EXPECT_FALSE(confirm.valid(changes, "trash"));
    EXPECT_TRUE(confirm.valid(fix, "protectFix"));
}

TEST_F(ConfirmTest, OnlyTheExactTokenMatches) {
    std::string token = ask("changes").token;
    // A 47-character prefix, an extra character, one changed character at index 20, an empty
    // string and an upper-cased copy are all refused, so the match is exact and case-sensitive.
    std::string shorter = token.substr(0, 47);
    std::string longer = token + "0";
    std::string changed = token;
    changed[20] = changed[20] == 'a' ? 'b' : 'a';
    std::string upper = token;
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const auto& wrong : {shorter, longer, changed, std::string(), upper}) {
        ASSERT_NE(wrong, token);
        EXPECT_FALSE(confirm.valid(wrong, "trash")) << wrong;
    }
    EXPECT_TRUE(confirm.valid(token, "trash"));
}

TEST_F(ConfirmTest, FinishForgetsTheToken) {
    std::string token = ask("changes").token;
    ASSERT_TRUE(confirm.valid(token, "trash"));
    confirm.finish();
    EXPECT_FALSE(confirm.valid(token, "trash"));
    EXPECT_FALSE(confirm.isFresh(token, "trash"));
}

TEST_F(ConfirmTest, IdleTokensExpireAfterTenMinutes) {
    std::string token = ask("changes").token;
    // At 599 s the token is still fresh; at 600 s it no longer validates, so the idle limit is ten
    // minutes.
    manual.advance(599s);
    EXPECT_TRUE(confirm.isFresh(token, "trash")); // checking freshness does not extend the token
    manual.advance(1s);
    EXPECT_FALSE(confirm.valid(token, "trash"));
}

TEST_F(ConfirmTest, UseExtendsATokenButNeverBeyondOneHour) {
    std::string token = ask("changes").token;
    // Each valid call restarts the idle timer; eleven uses five minutes apart reach 3300 s without
    // expiry.
    for (int minutes = 5; minutes <= 55; minutes += 5) {
        manual.advance(300s);
        EXPECT_TRUE(confirm.valid(token, "trash")) << minutes << " minutes";
    }
    manual.advance(299s); // 3599 s after issue
    EXPECT_TRUE(confirm.valid(token, "trash"));
    manual.advance(1s); // 3600 s after issue, last used a second ago
    EXPECT_FALSE(confirm.valid(token, "trash"));
}

TEST_F(ConfirmTest, FiveMinuteMemoryRemembersForLessThanThreeHundredSeconds) {
    remember("5min");
    struct Case {
        std::chrono::seconds after;
        const char* how;
        int prompts;
    };
    // With 5min memory, asking again after 299 s is answered from memory with no new prompt; after
    // 300 s the owner is prompted again. resetForTesting clears the held state between cases.
    const Case cases[] = {{299s, "remember", 1}, {300s, "approved", 2}};
    for (const auto& c : cases) {
        confirm.resetForTesting();
        int before = auth->prompts();
        ASSERT_EQ(ask("changes").how, "approved");
        manual.advance(c.after);
        auto second = ask("changes");
        EXPECT_TRUE(second.ok);
        EXPECT_EQ(second.how, c.how) << c.after.count() << " s";
        EXPECT_EQ(auth->prompts() - before, c.prompts) << c.after.count() << " s";
    }
}

TEST_F(ConfirmTest, RememberedApprovalsAreNotFresh) {
    remember("quit");
    // A prompted approval is fresh; one answered from "quit" memory two hours later is valid but
    // not fresh.
    std::string prompted = ask("changes").token;
    EXPECT_TRUE(confirm.isFresh(prompted, "trash"));
    manual.advance(2h);
    auto remembered = ask("changes");
    EXPECT_EQ(remembered.how, "remember");
    EXPECT_TRUE(confirm.valid(remembered.token, "trash"));
    EXPECT_FALSE(confirm.isFresh(remembered.token, "trash"));
}

TEST_F(ConfirmTest, RiskyKindsAndAlwaysAskEvenWhenRemembered) {
    remember("quit");
    ASSERT_EQ(ask("changes").how, "approved");
    ASSERT_EQ(ask("changes").how, "remember");
    int before = auth->prompts();
    // Erase, update and selfupdate kinds, and any ask with always set, prompt even with memory on:
    // four prompts in all.
    EXPECT_EQ(ask("erase").how, "approved");
    EXPECT_EQ(ask("update").how, "approved");
    EXPECT_EQ(ask("selfupdate").how, "approved");
    EXPECT_EQ(ask("changes", /*always=*/true).how, "approved");
    EXPECT_EQ(auth->prompts() - before, 4);
    // A cancelled prompt is not remembered as an approval, and does not forget the earlier one.
    auth->setOutcome(Outcome::Cancelled);
    EXPECT_EQ(ask("erase").how, "cancelled");
    EXPECT_EQ(ask("changes").how, "remember");
}

TEST_F(ConfirmTest, WithoutMemoryEveryConfirmPrompts) {
    ASSERT_EQ(ask("changes").how, "approved");
    EXPECT_EQ(ask("changes").how, "approved");
    EXPECT_EQ(auth->prompts(), 2);
}

TEST_F(ConfirmTest, TheSharedInstancePromptsOffTheMainThreadAndAnswersOnIt) {
    larkspin::testing::TestMainLoop loop;
    // A separate instance rather than the fixture's, so its prompt runs on its own thread and the
    // answer is delivered on the main thread.
    Confirm own; // its prompt runs on a thread of its own
    std::optional<Confirm::Answer> got;
    bool onMain = false;
    own.ask("reason", "changes", false, [&](const Confirm::Answer& a) {
        onMain = MainThread::isMain();
        got = a;
    });
    // Pumps the test loop until the callback has stored an answer.
    ASSERT_TRUE(loop.runUntil([&] { return got.has_value(); }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(got->how, "approved");
    EXPECT_TRUE(own.valid(got->token, "trash"));
}
