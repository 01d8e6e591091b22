#include "base/text.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace larkspin;
using namespace std::chrono;

TEST(Text, FoldComposesAndLowercases) {
    // "E" + combining acute, upper case, folds to the single composed lower-case letter.
    EXPECT_EQ(text::fold("CAF\x45\xCC\x81"), "caf\xC3\xA9");
    EXPECT_EQ(text::fold("/Users/Ann/Library/Caches"), "/users/ann/library/caches");
    EXPECT_EQ(text::fold("\xFF/ABC"), "\xFF/abc"); // invalid UTF-8 still folds its ASCII letters
}

TEST(Text, PlainTextRule) {
    struct Case {
        const char* text;
        std::size_t max;
        bool plain;
    } cases[] = {
        {"", 40, false},        {"", 0, false},           {"dark", 40, true},    {"tab\there", 40, false},
        {"del\x7f", 40, false}, {"caf\xC3\xA9", 4, true}, {"caf\xC3\xA9", 3, false}, {"\xC3", 10, false},
    };
    for (const auto& c : cases) EXPECT_EQ(text::isPlainText(c.text, c.max), c.plain) << c.text;
    EXPECT_TRUE(text::isPlainText(std::string(40, 'a'), 40));
    EXPECT_FALSE(text::isPlainText(std::string(41, 'a'), 40));
}

TEST(Text, SizeAndAgeTexts) {
    EXPECT_EQ(text::sizeText(999'999), "1 MB");
    EXPECT_EQ(text::sizeText(0), "1 MB");
    EXPECT_EQ(text::sizeText(1'000'000'000), "1.0 GB");
    EXPECT_EQ(text::sizeText(999'400'000), "999 MB");
    EXPECT_DOUBLE_EQ(text::decimalMB(1'250'000), 1.3);
    EXPECT_DOUBLE_EQ(text::decimalMB(1'240'000), 1.2);

    auto now = system_clock::now();
    EXPECT_EQ(text::ageText(now - hours(24), now), "recently");
    EXPECT_EQ(text::ageText(now - hours(24 * 2), now), "2 days ago");
    EXPECT_EQ(text::ageText(now - hours(24 * 60), now), "2 months ago");
    EXPECT_EQ(text::ageText(now - hours(24 * 720), now), "2 years ago");
}

TEST(Text, DatesUseEnglishMonthsAndLocalTime) {
    auto day = text::parseDay("2026-03-07");
    ASSERT_TRUE(day);
    EXPECT_EQ(text::dateText(*day), "7 Mar 2026");
    EXPECT_EQ(text::monthText(*day), "Mar 2026");
    EXPECT_EQ(text::stampText(*day + hours(13) + minutes(5)), "2026-03-07 13.05");
    EXPECT_FALSE(text::parseDay("2026-02-30"));
    EXPECT_FALSE(text::parseDay("2026-1-07"));
}

TEST(Text, RepairUtf8ReplacesOnlyBadBytes) {
    EXPECT_EQ(text::repairUtf8("ok\xFFok"), "ok\xEF\xBF\xBDok");
    EXPECT_EQ(text::repairUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
}

TEST(Text, CompareLocalizedSetsCaseAndAccentsAsideFirst) {
    std::vector<std::string> names = {"zebra", "\xC3\x89" "clair", "apple", "Banana", "eclair",
                                      "Apple", "fig",  "Eclair", "E\xCC\x81" "clair"};
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return text::compareLocalized(a, b) < 0; });
    // Letters first; then accents (the folded names); then the bytes, so only equal names tie. The
    // decomposed É folds to the composed one and sorts beside it.
    EXPECT_EQ(names, (std::vector<std::string>{"Apple", "apple", "Banana", "Eclair", "eclair",
                                               "E\xCC\x81" "clair", "\xC3\x89" "clair", "fig", "zebra"}));
    EXPECT_EQ(text::compareLocalized("Notebook", "Notebook"), 0);
    EXPECT_LT(text::compareLocalized("notebook", "Sketchpad"), 0);
    // Invalid UTF-8 still orders, one way only.
    EXPECT_EQ(text::compareLocalized("\xFF", "a"), -text::compareLocalized("a", "\xFF"));
    EXPECT_NE(text::compareLocalized("\xFF", "a"), 0);
}
