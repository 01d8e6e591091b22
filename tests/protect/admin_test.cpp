// The administrator step: the exact scripting-host source for awkward commands and prompts, how its
// answer is read into the three outcomes, the round trip through the harness's fake host, and the hop to
// the main thread.
#include "app/app_world.hpp"
#include "base/paths.hpp"
#include "platform/admin_script.hpp"
#include "platform/fake/fake_admin.hpp"
#include "protect/admin.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace larkspin {
namespace {

using platform::adminScriptSource;
using platform::ScriptAnswer;
using platform::ScriptedAdmin;
using Kind = platform::AdminRunner::Outcome::Kind;

// Inside each quoted literal a backslash becomes two backslashes and a double quote becomes
// backslash-quote; all other bytes are copied as they are.
TEST(AdminScript, SourceIsExactForAwkwardCommandsAndPrompts) {
    struct Case {
        std::string command, prompt, source;
    };
    // In the apostrophe case, shQuote first turns it's into it'\''s, and the literal then doubles
    // that backslash and escapes each double quote.
    const std::vector<Case> cases = {
        {"/usr/libexec/ApplicationFirewall/socketfilterfw --setglobalstate on",
         "Larkspin wants to turn on the firewall.",
         "do shell script \"/usr/libexec/ApplicationFirewall/socketfilterfw --setglobalstate on\" with "
         "prompt "
         "\"Larkspin wants to turn on the firewall.\" with administrator privileges"},
        // A shell-quoted path holding an apostrophe, spaces and a double quote.
        {"/bin/rm -f " + paths::shQuote("/Library/Launch \"Daemons\"/it's.plist"), "Stop \"it\".",
         "do shell script \"/bin/rm -f '/Library/Launch \\\"Daemons\\\"/it'\\\\''s.plist'\" with prompt "
         "\"Stop \\\"it\\\".\" with administrator privileges"},
        // A backslash followed by a double quote: three backslashes and the quote.
        {"echo \\\"", "a\\b",
         "do shell script \"echo \\\\\\\"\" with prompt \"a\\\\b\" with administrator privileges"},
        // Newlines and non-ASCII pass through unchanged inside the literal.
        {"/bin/mv -n " + paths::shQuote("/tmp/a\nb") + " " + paths::shQuote("/Library/Ünïcødé 日本"),
         "Ça va.",
         "do shell script \"/bin/mv -n '/tmp/a\nb' '/Library/Ünïcødé 日本'\" with prompt \"Ça va.\" with "
         "administrator privileges"},
        {"", "", "do shell script \"\" with prompt \"\" with administrator privileges"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(adminScriptSource(c.command, c.prompt), c.source) << c.command;
        // The harness's host reads the literals back to exactly what went in.
        auto parsed = platform::fake::FakeAppleScript::parse(c.source);
        ASSERT_TRUE(parsed) << c.source;
        EXPECT_EQ(parsed->command, c.command);
        EXPECT_EQ(parsed->prompt, c.prompt);
    }
    // parse rejects a source without a prompt, and one holding any escape other than backslash and
    // double quote, here \n.
    EXPECT_FALSE(
        platform::fake::FakeAppleScript::parse("do shell script \"x\" with administrator privileges"));
    EXPECT_FALSE(platform::fake::FakeAppleScript::parse(
        "do shell script \"x\\n\" with prompt \"p\" with administrator privileges"));
}

TEST(AdminScript, AnswerIsReadIntoThreeOutcomes) {
    struct Case {
        ScriptAnswer answer;
        Kind kind;
        std::string output;
    };
    // An answer whose first field is true reads as Cancelled only with number -128, and as Failed
    // otherwise, taking its text or "The command failed." when there is none. A false first field
    // is Ok, with the result text or an empty string.
    const std::vector<Case> cases = {
        {{true, -128, "User canceled.", std::nullopt}, Kind::Cancelled, "User canceled."},
        {{true, -128, std::nullopt, std::nullopt}, Kind::Cancelled, ""},
        {{true, 1, "chown: /x: Operation not permitted", std::nullopt},
         Kind::Failed,
         "chown: /x: Operation not permitted"},
        // -60005 is the host's wrong-password number: a failure, not a dismissal.
        {{true, -60005, std::nullopt, std::nullopt}, Kind::Failed, "The command failed."},
        {{true, std::nullopt, std::nullopt, std::nullopt}, Kind::Failed, "The command failed."},
        {{false, std::nullopt, std::nullopt, "done"}, Kind::Ok, "done"},
        {{false, std::nullopt, std::nullopt, std::nullopt}, Kind::Ok, ""},
    };
    for (const auto& c : cases) {
        auto outcome = ScriptedAdmin::read(c.answer);
        EXPECT_EQ(outcome.kind, c.kind) << c.output;
        EXPECT_EQ(outcome.output, c.output);
    }
}

class AdminTest : public testing::AppTest {
  protected:
    // The current platform is copied and only its administrator runner is replaced, so the places
    // and other services set up by AppTest stay.
    void useAdmin(std::shared_ptr<platform::AdminRunner> runner) {
        platform::Platform p = platform::current();
        p.services.admin = std::move(runner);
        platform::install(p);
    }
    std::string scratch(const std::string& name) { return home + "/" + name; }
};

TEST_F(AdminTest, HarnessHostRunsTheCommandAndLogsEachRequest) {
    // Each request passes through ScriptedAdmin and FakeAppleScript before it reaches FakeAdmin,
    // which logs it as one JSON line in admin.log.
    auto fake = std::make_shared<platform::fake::FakeAdmin>(platform::fake::FakeAdmin::Mode::Approve,
                                                            scratch("admin.log"));
    useAdmin(std::make_shared<ScriptedAdmin>(std::make_shared<platform::fake::FakeAppleScript>(fake)));
    // The path holds an apostrophe, double quotes, a backslash, a newline and non-ASCII, covering
    // every escaping layer between here and the shell.
    std::string awkward = scratch("it's \"odd\" \\ name\nÜ");
    std::string command = "printf x > " + paths::shQuote(awkward) + " && echo made";

    auto ok = Admin::run(command, "Say \"yes\".");
    EXPECT_TRUE(ok.ok);
    EXPECT_FALSE(ok.cancelled);
    // Standard output comes back with its trailing newline.
    EXPECT_EQ(ok.output, "made\n");
    std::ifstream made(awkward);
    EXPECT_TRUE(made.good()) << "the shell received the path unchanged";

    auto silent = Admin::run("true", "p");
    EXPECT_TRUE(silent.ok);
    EXPECT_EQ(silent.output, "");

    auto failed = Admin::run("echo nope >&2; exit 3", "p");
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(failed.cancelled);
    // On a non-zero exit, what the command wrote to standard error becomes the output.
    EXPECT_EQ(failed.output, "nope\n");
    auto quiet = Admin::run("exit 1", "p");
    EXPECT_FALSE(quiet.ok);
    // A failure that printed nothing falls back to the fixed text.
    EXPECT_EQ(quiet.output, "The command failed.");

    fake->setMode(platform::fake::FakeAdmin::Mode::Cancel);
    auto cancelled = Admin::run("touch " + paths::shQuote(scratch("never")), "p");
    EXPECT_FALSE(cancelled.ok);
    EXPECT_TRUE(cancelled.cancelled);
    // In Cancel mode the command never runs, so the file is not made.
    EXPECT_FALSE(std::filesystem::exists(scratch("never")));

    fake->setMode(platform::fake::FakeAdmin::Mode::Fail);
    auto refused = Admin::run("touch " + paths::shQuote(scratch("never")), "p");
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.cancelled);
    // Fail mode reports failed, not cancelled, with a text of its own.
    EXPECT_EQ(refused.output, "The administrator step failed.");
    EXPECT_FALSE(std::filesystem::exists(scratch("never")));

    std::ifstream log(scratch("admin.log"));
    std::vector<Json> lines;
    for (std::string line; std::getline(log, line);)
        lines.push_back(Json::parse(line));
    // Six calls were made, the cancelled and refused ones included, so every request is logged
    // whether or not its command ran.
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(lines[0], (Json{{"prompt", "Say \"yes\"."}, {"command", command}}));
    EXPECT_EQ(lines[5]["command"], "touch " + paths::shQuote(scratch("never")));
}

// Records the thread each request ran on.
class ThreadRecorder final : public platform::AdminRunner {
  public:
    Outcome run(const std::string&, const std::string&) override {
        // Notes whether the call arrived on the main thread and always answers Ok with "ran".
        onMain = MainThread::isMain();
        return {Outcome::Kind::Ok, "ran"};
    }
    bool onMain = false;
};

TEST_F(AdminTest, OnMainRunsOnTheMainThreadFromAnyThread) {
    auto recorder = std::make_shared<ThreadRecorder>();
    useAdmin(recorder);
    testing::TestMainLoop loop;

    // On the main thread: directly, with nothing posted (a posted job would never run here).
    auto direct = Admin::onMain("x", "p");
    EXPECT_TRUE(direct.ok);
    EXPECT_TRUE(recorder->onMain);

    recorder->onMain = false;
    Admin::Outcome fromWorker;
    bool done = false;
    // The worker cannot run the request itself; its call returns the outcome produced on the main
    // thread.
    std::thread worker([&] {
        fromWorker = Admin::onMain("x", "p");
        done = true;
    });
    // runUntil turns the test's main loop until the request has run there, and the worker is
    // joined only afterwards.
    EXPECT_TRUE(loop.runUntil([&] { return recorder->onMain; }));
    worker.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(fromWorker.ok);
    EXPECT_EQ(fromWorker.output, "ran");
}

TEST_F(AdminTest, NoAdministratorStepIsAFailure) {
    // With no runner installed, run reports a plain failure rather than a cancellation.
    useAdmin(nullptr);
    auto outcome = Admin::run("true", "p");
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_EQ(outcome.output, "The command failed.");
}

} // namespace
} // namespace larkspin
