// The harness's metadata index, read from its JSON fixture: every date form the fixture accepts, and
// the mistakes it refuses rather than quietly treating an app as never opened.
#include "base/text.hpp"
#include "platform/fake/fake_metadata.hpp"
#include "platform/linux/metadata.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace larkspin;
using platform::fake::FakeMetadataIndex;
using Clock = std::chrono::system_clock;

namespace {

// A fixed "now" well away from any daylight-saving change.
const Clock::time_point kNow = Clock::from_time_t(1'718'000'000); // 10 June 2024, 06:13:20 UTC

// Builds a UTC instant from a civil date through sys_days, with no time zone involved: utc(2023,
// 1, 15, 10, 30) is midnight on that day plus 10 hours 30 minutes.
Clock::time_point utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
    using namespace std::chrono;
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

// Each value goes in as both lastUsed and dateAdded, so both fields must parse it the same way.
TEST(FakeMetadataIndex, ReadsEveryDateForm) {
    struct Case {
        const char* what;
        Json value;
        Clock::time_point expected;
    };
    const Case cases[] = {
        {"seconds since 1970", 1'700'000'000, Clock::from_time_t(1'700'000'000)},
        {"UTC date and time", "2023-01-15T10:30:00Z", utc(2023, 1, 15, 10, 30)},
        {"a day, local midnight", "2023-01-15", *text::parseDay("2023-01-15")},
        {"days ago", Json{{"daysAgo", 20}}, kNow - std::chrono::hours(20 * 24)},
        {"part of a day ago", Json{{"daysAgo", 0.5}}, kNow - std::chrono::hours(12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto index = FakeMetadataIndex::fromJson(
            Json{{"/Applications/A.app", {{"lastUsed", c.value}, {"dateAdded", c.value}, {"useCount", 3}}}},
            kNow);
        // The result converts to false on failure, carries a message() saying why, and on success
        // value() gives a pointer to the index.
        ASSERT_TRUE(index) << index.message();
        auto usage = index.value()->usage("/Applications/A.app");
        ASSERT_TRUE(usage);
        EXPECT_EQ(usage->lastUsed, c.expected);
        EXPECT_EQ(usage->dateAdded, c.expected);
        EXPECT_EQ(usage->useCount, 3);
    }
}

// An empty record still counts as known, with no dates and a zero use count, while lookups match
// the path string exactly: a trailing slash, a different case or another name all miss.
TEST(FakeMetadataIndex, KnowsOnlyTheExactPathsOfItsFixture) {
    auto index = FakeMetadataIndex::fromJson(Json{{"/Applications/A.app", Json::object()}}, kNow);
    ASSERT_TRUE(index) << index.message();
    EXPECT_TRUE(index.value()->available());
    auto recorded = index.value()->usage("/Applications/A.app");
    ASSERT_TRUE(recorded);
    EXPECT_FALSE(recorded->lastUsed);
    EXPECT_FALSE(recorded->dateAdded);
    EXPECT_EQ(recorded->useCount, 0);
    for (const char* other : {"/Applications/A.app/", "/applications/a.app", "/Applications/B.app"})
        EXPECT_FALSE(index.value()->usage(other)) << other;
}

// Each fixture has a single flaw, and fromJson must fail on it instead of dropping the field or
// the record.
TEST(FakeMetadataIndex, RefusesFixturesItCannotReadFaithfully) {
    const std::pair<const char*, Json> cases[] = {
        {"not a dictionary", Json::array({"/Applications/A.app"})},
        {"relative path", Json{{"Applications/A.app", Json::object()}}},
        {"record not a dictionary", Json{{"/A.app", "2023-01-15"}}},
        {"misspelt key", Json{{"/A.app", {{"lastused", "2023-01-15"}}}}},
        {"impossible day", Json{{"/A.app", {{"lastUsed", "2023-02-30"}}}}},
        {"local time without a zone", Json{{"/A.app", {{"lastUsed", "2023-01-15T10:30:00"}}}}},
        {"month out of range", Json{{"/A.app", {{"dateAdded", "2023-13-01"}}}}},
        {"before 1970", Json{{"/A.app", {{"lastUsed", -5}}}}},
        {"negative days ago", Json{{"/A.app", {{"lastUsed", {{"daysAgo", -1}}}}}}},
        {"days ago beside another key", Json{{"/A.app", {{"lastUsed", {{"daysAgo", 1}, {"hours", 2}}}}}}},
        {"a boolean date", Json{{"/A.app", {{"lastUsed", true}}}}},
        {"fractional use count", Json{{"/A.app", {{"useCount", 1.5}}}}},
        {"negative use count", Json{{"/A.app", {{"useCount", -1}}}}},
    };
    for (const auto& [what, fixture] : cases) {
        auto index = FakeMetadataIndex::fromJson(fixture, kNow);
        EXPECT_FALSE(index) << what;
    }
}

TEST(FakeMetadataIndex, ReadsAFixtureFileAndNamesAFileItCannotUse) {
    // A char array because mkdtemp writes the directory name into it.
    char dir[] = "/tmp/larkspin-metadata-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::string good = std::string(dir) + "/usage.json", bad = std::string(dir) + "/bad.json";
    // Each temporary stream is flushed and closed at the end of its statement, so both files are
    // complete before fromFile reads them.
    std::ofstream(good) << R"({"/Applications/A.app": {"lastUsed": {"daysAgo": 2}, "useCount": 7}})";
    std::ofstream(bad) << "{not json";

    auto index = FakeMetadataIndex::fromFile(good, kNow);
    ASSERT_TRUE(index) << index.message();
    auto usage = index.value()->usage("/Applications/A.app");
    ASSERT_TRUE(usage);
    // daysAgo 2 is 2 × 24 = 48 hours before kNow.
    EXPECT_EQ(usage->lastUsed, kNow - std::chrono::hours(48));
    EXPECT_EQ(usage->useCount, 7);

    auto notJson = FakeMetadataIndex::fromFile(bad, kNow);
    ASSERT_FALSE(notJson);
    // The message must name the file that failed, both when it is not JSON and when it does not
    // exist.
    EXPECT_NE(notJson.message().find(bad), std::string::npos) << notJson.message();
    auto missing = FakeMetadataIndex::fromFile(std::string(dir) + "/none.json", kNow);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.message().find("none.json"), std::string::npos) << missing.message();

    (void)std::remove(good.c_str());
    (void)std::remove(bad.c_str());
    ::rmdir(dir);
}

// The Linux index is the case with no data: it reports itself unavailable and knows no path.
TEST(NoMetadataIndex, IsNeverAvailableAndKnowsNothing) {
    platform::linux_os::NoMetadataIndex none;
    EXPECT_FALSE(none.available());
    EXPECT_FALSE(none.usage("/usr/share/applications/firefox.desktop"));
}

} // namespace
