// Inside the Mac-shaped test world (tests/world/test_protect_checks.py runs this binary there), the
// checks read the world's fake macOS tools and files at their Mac paths with the default sources. The
// world test decides what the tools answer and reads the rows printed here; this side checks the rows'
// shape. Elsewhere it is skipped.
#include "protect/checks_test_support.hpp"

#include <cstdio>
#include <cstdlib>

namespace larkspin {
namespace {

class MacWorldChecks : public testing::ChecksTest {};

TEST_F(MacWorldChecks, ReadTheWorldsToolsAtTheirMacPaths) {
    const char* inWorld = std::getenv("LARKSPIN_IN_WORLD"); // NOLINT(concurrency-mt-unsafe)
    if (!inWorld || std::string(inWorld) != "1")
        GTEST_SKIP() << "runs inside the test world only (tests/world/test_protect_checks.py)";
    Json rows = Protect::checks();
    ASSERT_TRUE(rows.size() == 7 || rows.size() == 8) << rows.dump();
    for (const auto& r : rows) {
        EXPECT_TRUE(r["ok"].is_boolean());
        EXPECT_FALSE(r["detail"].get<std::string>().empty());
        EXPECT_EQ(r["unknown"], false);
    }
    Json updates = Protect::macOSUpdates();
    std::printf("ROWS %s\nUPDATES %s\n", rows.dump().c_str(), updates.dump().c_str());
}

} // namespace
} // namespace larkspin
