/*
 * Tests SysfsPower, which sums the machine's battery and power-source state from a power-supply
 * folder and reads the low-power setting from a platform-profile file. PowerTest writes each case
 * as a fake tree in its own fresh folder and builds a reader pointed at it. The test then checks
 * read()'s summary or lowPowerMode() against the expected values.
 */
#include "platform/linux/power.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>

using namespace larkspin;
using larkspin::platform::linux_os::SysfsPower;

namespace {

// A copy of /sys/class/power_supply in a temporary folder: supply name → attribute → text.
using Supplies = std::map<std::string, std::map<std::string, std::string>>;

class PowerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "larkspin-power-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // Writes the supplies into a fresh folder and returns a reader of it.
    SysfsPower reader(const Supplies& supplies, const std::string& profile = "") {
        // The counter gives each call its own folder (case1, case2, ...), so no attribute file
        // from one case is seen by the next.
        std::filesystem::path folder = std::filesystem::path(root) / ("case" + std::to_string(++folders));
        std::filesystem::create_directories(folder / "supply");
        for (const auto& [name, attributes] : supplies) {
            std::filesystem::create_directories(folder / "supply" / name);
            for (const auto& [attribute, text] : attributes)
                std::ofstream(folder / "supply" / name / attribute) << text << "\n";
        }
        // With no profile, the file is not written, but its path is still passed in, so
        // lowPowerMode sees a missing file.
        if (!profile.empty())
            std::ofstream(folder / "platform_profile") << profile << "\n";
        return SysfsPower((folder / "supply").string(), (folder / "platform_profile").string());
    }

    std::string root;
    int folders = 0;
};

} // namespace

// Worked numbers: 30000000/60000000 gives 50%, taken over the capacity of 49, and health is
// 60000000/80000000, or 75. The charge_* pair stands in when energy_* is missing. Two batteries
// are summed, (10+30)/(20+40) = 66.7, and the expected value is 66. A Device-scope battery,
// present "0", "12abc" or an online of "x" are not counted. A USB supply that is online means the
// machine is not on battery, and 105/100 reads as 100.
TEST_F(PowerTest, ReadsTheMachinesBatteryAndWhatFeedsIt) {
    struct Case {
        const char* what;
        Supplies supplies;
        bool present, onBattery, charging;
        int percent, cycles, health;
        std::string condition;
    };
    // One case per block reads better than one value per line.
    // clang-format off
    const Case cases[] = {
        {"laptop charging on its adapter",
         {{"AC", {{"type", "Mains"}, {"online", "1"}}},
          {"BAT0",
           {{"type", "Battery"}, {"status", "Charging"}, {"energy_now", "30000000"}, {"energy_full", "60000000"},
            {"energy_full_design", "80000000"}, {"cycle_count", "120"}, {"capacity", "49"}}}},
         true, false, true, 50, 120, 75, ""},
        {"laptop unplugged, capacity only",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "57"}}}},
         true, true, false, 57, -1, -1, ""},
        {"no adapter listed, battery discharging",
         {{"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"charge_now", "1500000"},
                    {"charge_full", "3000000"}, {"charge_full_design", "3000000"}, {"health", "Good"}}}},
         true, true, false, 50, -1, 100, "Good"},
        {"two batteries count as one",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "10"}, {"energy_full", "20"}}},
          {"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "30"}, {"energy_full", "40"}}}},
         true, true, false, 66, -1, -1, ""},
        {"a mouse's battery is not the machine's",
         {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "20"}}}},
         false, false, false, -1, -1, -1, ""},
        {"desktop on mains", {{"AC0", {{"type", "Mains"}, {"online", "1"}}}}, false, false, false, -1, -1, -1, ""},
        {"nothing listed", {}, false, false, false, -1, -1, -1, ""},
        {"battery slot empty",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"present", "0"}}}},
         false, false, false, -1, -1, -1, ""},
        {"USB-C supply online",
         {{"ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Not charging"}, {"capacity", "80"}}}},
         true, false, false, 80, -1, -1, ""},
        {"unreadable figures are ignored",
         {{"AC", {{"type", "Mains"}, {"online", "x"}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "lots"}, {"energy_now", "12abc"},
                    {"energy_full", "100"}, {"cycle_count", "-1"}}}},
         true, true, false, -1, -1, -1, ""},
        {"a charge above full is shown as full",
         {{"BAT0", {{"type", "Battery"}, {"status", "Full"}, {"energy_now", "105"}, {"energy_full", "100"}}},
          {"AC", {{"type", "Mains"}, {"online", "1"}}}},
         true, false, false, 100, -1, -1, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        auto s = reader(c.supplies).read();
        EXPECT_EQ(s.present, c.present) << c.what;
        EXPECT_EQ(s.onBattery, c.onBattery) << c.what;
        EXPECT_EQ(s.charging, c.charging) << c.what;
        EXPECT_EQ(s.percent, c.percent) << c.what;
        EXPECT_EQ(s.cycles, c.cycles) << c.what;
        EXPECT_EQ(s.healthPercent, c.health) << c.what;
        EXPECT_EQ(s.condition, c.condition) << c.what;
    }
}

TEST_F(PowerTest, LowPowerModeIsTheFirmwaresLowPowerProfile) {
    // Only the exact text "low-power" counts; a longer word with that start does not.
    EXPECT_TRUE(reader({}, "low-power").lowPowerMode());
    EXPECT_FALSE(reader({}, "balanced").lowPowerMode());
    EXPECT_FALSE(reader({}, "low-power-ish").lowPowerMode());
    EXPECT_FALSE(reader({}).lowPowerMode()); // no profile file
}

// Neither path exists, so the result is the same as a tree with no supplies: no battery and a
// percent of -1.
TEST_F(PowerTest, AMissingFolderReadsAsNoBattery) {
    SysfsPower absent(root + "/does-not-exist", root + "/none");
    auto s = absent.read();
    EXPECT_FALSE(s.present);
    EXPECT_FALSE(s.onBattery);
    EXPECT_EQ(s.percent, -1);
}
