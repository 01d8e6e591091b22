// The Linux administrator step: pkexec's exit statuses read into the three outcomes, the arguments it is
// given, the sentence dialog in front of it, and (under tests/pkexec/run.sh, as root with a private
// system bus and polkit daemon) the real pkexec road.
#include "base/paths.hpp"
#include "platform/linux/pkexec_admin.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace larkspin::platform::linux_os {
namespace {

using Kind = AdminRunner::Outcome::Kind;

TEST(PkexecAdmin, ExitStatusesReadIntoThreeOutcomes) {
    struct Case {
        int status;
        std::string output;
        Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {0, "done\n", Kind::Ok, "done\n"},
        {0, "", Kind::Ok, ""},
        // pkexec's documented statuses: 126 the dialog was dismissed, 127 not authorized or no agent.
        {126, "Error executing command as another user: Request dismissed\n", Kind::Cancelled,
         "Error executing command as another user: Request dismissed\n"},
        {127, "Error executing command as another user: Not authorized\n", Kind::Failed,
         "Error executing command as another user: Not authorized\n"},
        {127, "", Kind::Failed, "The command failed."},
        // The command's own failures, 126 among them as 125 (see the wrapper).
        {125, "", Kind::Failed, "The command failed."},
        {1, "mv: cannot move\n", Kind::Failed, "mv: cannot move\n"},
        {-1, "No such file or directory", Kind::Failed,
         "The administrator step could not start: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto outcome = PkexecAdmin::read(c.status, c.output);
        EXPECT_EQ(outcome.kind, c.kind) << c.status;
        EXPECT_EQ(outcome.output, c.message) << c.status;
    }
}

TEST(PkexecAdmin, CommandLineIsOneArgumentOfAShell) {
    std::string line = "/bin/mv -n " + paths::shQuote("/tmp/it's \"x\"\n ü") + " /root";
    auto args = PkexecAdmin::arguments(line);
    ASSERT_EQ(args.size(), 5U);
    EXPECT_EQ(args[0], "/bin/sh");
    EXPECT_EQ(args[1], "-c");
    EXPECT_EQ(args[3], "sh");
    EXPECT_EQ(args[4], line);
}

// The wrapper itself, run by an ordinary shell here: the command's status comes back, except 126.
TEST(PkexecAdmin, WrapperKeepsTheCommandsOwnStatusApartFromDismissal) {
    PkexecAdmin::Options o;
    o.pkexec = "/usr/bin/env"; // runs the same arguments without elevation
    PkexecAdmin admin(o);
    EXPECT_EQ(admin.run("printf '%s' \"$0\"", "p").kind, Kind::Ok);
    auto own126 = admin.run("exit 126", "p");
    EXPECT_EQ(own126.kind, Kind::Failed);
    auto own3 = admin.run("echo no >&2; exit 3", "p");
    EXPECT_EQ(own3.kind, Kind::Failed);
    EXPECT_EQ(own3.output, "no\n");
    auto printed = admin.run("printf '%s' " + paths::shQuote("it's \"q\" \\ ü"), "p");
    EXPECT_EQ(printed.kind, Kind::Ok);
    EXPECT_EQ(printed.output, "it's \"q\" \\ ü");
}

TEST(PkexecAdmin, DecliningTheSentenceRunsNothing) {
    std::string shown;
    bool ran = false;
    PkexecAdmin::Options o;
    o.pkexec = "/usr/bin/env";
    o.confirm = [&](const std::string& prompt) {
        shown = prompt;
        return false;
    };
    o.runAside = [&](const std::function<void()>& blocking) {
        ran = true;
        blocking();
    };
    PkexecAdmin admin(o);
    auto outcome = admin.run("true", "Larkspin wants to turn on the firewall.");
    EXPECT_EQ(outcome.kind, Kind::Cancelled);
    EXPECT_EQ(shown, "Larkspin wants to turn on the firewall.");
    EXPECT_FALSE(ran);
}

TEST(PkexecAdmin, MissingPkexecIsAFailure) {
    PkexecAdmin::Options o;
    o.pkexec = "/nonexistent/pkexec";
    auto outcome = PkexecAdmin(o).run("true", "p");
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_NE(outcome.output.find("could not start"), std::string::npos);
}

// ---- the real pkexec, only under tests/pkexec/run.sh ----

class RealPkexec : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* ready = std::getenv("LARKSPIN_REAL_PKEXEC"); // NOLINT(concurrency-mt-unsafe)
        if (!ready || std::string(ready) != "1")
            GTEST_SKIP() << "runs only under tests/pkexec/run.sh (ctest pkexec), which starts a private "
                            "system bus and polkit daemon as root";
        std::string pattern = (std::filesystem::temp_directory_path() / "larkspin-pkexec-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        if (!scratch.empty())
            std::filesystem::remove_all(scratch, ignored);
    }
    std::string scratch;
};

TEST_F(RealPkexec, RunsTheLineAsRootAndReadsItsStatus) {
    PkexecAdmin admin(PkexecAdmin::Options{});
    std::string awkward = scratch + "/it's \"odd\" \\ name\nü";
    auto made =
        admin.run("id -u && touch " + paths::shQuote(awkward), "Larkspin wants to turn on the firewall.");
    ASSERT_EQ(made.kind, Kind::Ok) << made.output;
    EXPECT_EQ(made.output, "0\n");
    EXPECT_TRUE(std::filesystem::exists(awkward));

    auto failed = admin.run("echo refused >&2; exit 4", "p");
    EXPECT_EQ(failed.kind, Kind::Failed);
    EXPECT_EQ(failed.output, "refused\n");
    // A command's own 126 through the real pkexec is still a failure, not a dismissal.
    EXPECT_EQ(admin.run("exit 126", "p").kind, Kind::Failed);
}

TEST_F(RealPkexec, UnauthorizedUserWithoutAgentIsAFailureNotADismissal) {
    // The same pkexec started as "nobody": polkit wants an administrator's password, no agent can ask
    // for it, and pkexec ends with 127.
    std::string shim = scratch + "/as-nobody";
    std::ofstream(shim) << "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
                           "/usr/bin/pkexec \"$@\"\n";
    std::filesystem::permissions(shim, std::filesystem::perms::owner_all);
    std::filesystem::permissions(scratch, std::filesystem::perms::all);
    PkexecAdmin::Options o;
    o.pkexec = shim;
    std::string marker = scratch + "/ran";
    auto outcome = PkexecAdmin(o).run("touch " + paths::shQuote(marker), "p");
    EXPECT_EQ(outcome.kind, Kind::Failed) << outcome.output;
    // pkexec then tries a text agent of its own, which has no terminal here either.
    EXPECT_NE(outcome.output.find("authentication agent"), std::string::npos) << outcome.output;
    EXPECT_FALSE(std::filesystem::exists(marker));
}

} // namespace
} // namespace larkspin::platform::linux_os
