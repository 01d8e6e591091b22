/*
 * Tests how sandboxUnavailable judges a bwrap program, using shell scripts written into a fresh
 * temporary folder for each test. SetUp makes that folder with mkdtemp and TearDown removes it.
 * fakeBwrap writes an executable script that logs each argument on its own line to args.txt and
 * then runs the given body. One test feeds a missing program, a refusal, a killed run and a hang,
 * and expects a reason for each. The other lets the script exit 0 and reads args.txt to see which
 * flags the trial run passed.
 */
#include "platform/linux/sandbox.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>

using larkspin::platform::linux_os::sandboxUnavailable;

namespace {

class SandboxProbe : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "larkspin-sandbox-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so pattern holds the created folder's name
        // afterwards; data() gives a writable buffer since C++17.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    // A stand-in for bwrap: a shell script with this body, which also writes its arguments to args.txt.
    std::string fakeBwrap(const std::string& body) {
        std::string path = root + "/bwrap";
        // printf '%s\n' "$@" writes every argument on a line of its own, so args.txt can be
        // searched flag by flag.
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << root << "/args.txt'\n"
                            << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string root;
};

TEST_F(SandboxProbe, SaysWhyBubblewrapCannotBeUsed) {
    struct Case {
        const char* what;
        const char* body; // nullptr: no bwrap at all
        const char* reason;
    } cases[] = {
        {"not installed", nullptr, "bubblewrap is not installed"},
        {"namespaces refused", "echo 'bwrap: No permissions to create new namespace' >&2; exit 1",
         "cannot make its namespaces here"},
        {"killed by a security module", "kill -9 $$", "cannot make its namespaces here"},
        {"hangs", "exec sleep 30", "did not finish its trial run"},
    };
    // The refusal (message and exit 1) and the script killing itself with signal 9 expect the same
    // reason, so both count as namespaces being unavailable.
    for (const auto& c : cases) {
        std::string bwrap = c.body ? fakeBwrap(c.body) : root + "/missing/bwrap";
        auto reason = sandboxUnavailable(bwrap);
        ASSERT_TRUE(reason.has_value()) << c.what;
        EXPECT_NE(reason->find(c.reason), std::string::npos) << c.what << ": " << *reason;
    }
}

TEST_F(SandboxProbe, AvailableWhenBwrapRunsTheTrialWithWebKitsNamespaces) {
    std::string bwrap = fakeBwrap("exit 0");
    EXPECT_EQ(sandboxUnavailable(bwrap), std::nullopt);
    std::ifstream in(root + "/args.txt");
    std::stringstream args;
    args << in.rdbuf();
    // Each flag is searched together with its newline, so a longer argument that merely starts
    // with the flag cannot match.
    for (const char* flag : {"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net", "/bin/true"})
        EXPECT_NE(args.str().find(std::string(flag) + "\n"), std::string::npos) << flag;
}

} // namespace
