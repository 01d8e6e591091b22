#include "base/json.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace larkspin;

namespace {

std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

TEST(JsonDepth, ParseRefusesTextNestedDeeperThanTheLimit) {
    struct Case {
        const char* what;
        std::string text;
        bool parsed;
    };
    const Case cases[] = {
        {"arrays 512 deep", repeat("[", 512) + repeat("]", 512), true},
        {"arrays 513 deep", repeat("[", 513) + repeat("]", 513), false},
        {"objects 512 deep", repeat("{\"a\":", 511) + "{}" + repeat("}", 511), true},
        {"objects 513 deep", repeat("{\"a\":", 512) + "{}" + repeat("}", 512), false},
        {"arrays 100,000 deep", repeat("[", 100000) + repeat("]", 100000), false},
        {"mixed, deep in one branch only", "[[1]," + repeat("[", 600) + repeat("]", 600) + "]", false},
        // Brackets inside strings are text, however many there are; an escaped quote does not end one.
        {"brackets in a string", "[\"" + repeat("[{", 5000) + "\"]", true},
        {"escaped quote before brackets", "[\"\\\"" + repeat("[", 5000) + "\"]", true},
        {"escaped backslash ends the string", "[\"\\\\\"," + repeat("[", 600) + repeat("]", 600) + "]",
         false},
        {"many shallow values", "[" + repeat("[1],", 100000) + "[]]", true},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.text);
        EXPECT_EQ(value.has_value(), c.parsed) << c.what;
        EXPECT_EQ(json::nestsWithin(c.text), c.parsed) << c.what;
        // What is refused would still be JSON for a reader without a limit: only the depth decides.
        EXPECT_TRUE(Json::accept(c.text)) << c.what;
    }
}

TEST(JsonDepth, ADeepValueReadBackIsWrittenAndCopiedWhole) {
    std::string text = repeat("{\"a\":", 511) + "[\"x\"]" + repeat("}", 511);
    auto value = json::parse(text);
    ASSERT_TRUE(value);
    Json copy = *value;
    EXPECT_EQ(json::compact(copy), text);
}

// ---- the fast writer ----
//
// The fast writer must give exactly the bytes nlohmann's dump() gives (the channel's reply scripts and
// the harness's lines are written with it), and refuse exactly what dump refuses.

namespace {

// dump()'s text, or nothing where it throws.
std::optional<std::string> dumped(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> written(const Json& value, json::WriteOptions options = {}) {
    std::string out = "kept";
    if (!json::write(value, out, options)) {
        EXPECT_EQ(out, "kept") << "a refused value must leave the text as it was";
        return std::nullopt;
    }
    EXPECT_EQ(out.substr(0, 4), "kept");
    return out.substr(4);
}

// Strings that take every path through the escaping and the UTF-8 check.
const std::vector<std::string>& trickyStrings() {
    static const std::vector<std::string> strings = [] {
        std::vector<std::string> s = {
            "",
            "plain ASCII /path/with/slashes",
            "quote \" backslash \\ slash / tab \t newline \n return \r",
            "backspace \b formfeed \f vertical tab \v bell \a escape \x1b delete \x7f",
            std::string("nul \0 inside", 12),
            std::string("\0", 1),
            "caf\xC3\xA9 na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC emoji \xF0\x9F\x98\x80",
            "line \xE2\x80\xA8 paragraph \xE2\x80\xA9 ellipsis \xE2\x80\xA6 euro \xE2\x82\xAC",
            "\xEF\xBB\xBF byte order mark, \xEF\xBF\xBF noncharacter, \xF4\x8F\xBF\xBF last code point",
            "\xC2\x80 first two-byte, \xDF\xBF last two-byte, \xE0\xA0\x80 first three-byte",
            "\xED\x9F\xBF below the surrogates, \xEE\x80\x80 above them, \xF0\x90\x80\x80 first four-byte",
            // Invalid: a lone continuation, a lone lead, overlong forms, surrogates, beyond U+10FFFF,
            // cut-off sequences at the end and in the middle, bytes that never occur.
            "\x80",
            "lead \xC3 then ASCII",
            "\xC0\xAF",
            "\xC1\xBF",
            "\xE0\x80\xAF",
            "\xE0\x9F\xBF",
            "\xED\xA0\x80",
            "\xED\xBF\xBF",
            "\xF0\x80\x80\xAF",
            "\xF0\x8F\xBF\xBF",
            "\xF4\x90\x80\x80",
            "\xF5\x80\x80\x80",
            "\xFE",
            "\xFF",
            "end cut \xE2\x80",
            "end cut \xF0\x9F\x98",
            "middle cut \xE2\x80 and on",
            "valid \xC3\xA9 then \xFF",
        };
        for (int c = 0; c < 0x20; ++c)
            s.push_back(std::string("control ") + static_cast<char>(c) + " end");
        return s;
    }();
    return strings;
}

} // namespace

TEST(JsonWrite, StringsMatchDump) {
    for (const auto& s : trickyStrings()) {
        // As a value, as a key, and inside nested containers.
        for (const Json& value : {Json(s), Json{{s, 1}}, Json::array({1, Json{{"k", Json::array({s})}}, s})})
            EXPECT_EQ(written(value), dumped(value)) << testing::PrintToString(s);
    }
}

TEST(JsonWrite, RandomBytesMatchDump) {
    // Strings drawn mostly from the bytes where the rules change, so that invalid and valid sequences of
    // every length come up many times.
    const unsigned char interesting[] = {0x00, 0x1F, 0x20, '"',  '\\', 'a',  0x7F, 0x80, 0x8F,
                                         0x90, 0x9F, 0xA0, 0xA8, 0xA9, 0xBF, 0xC0, 0xC1, 0xC2,
                                         0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    std::mt19937 random(20261213);
    std::uniform_int_distribution<std::size_t> pick(0, sizeof interesting - 1), length(0, 8);
    std::uniform_int_distribution<int> any(0, 255), coin(0, 3);
    int valid = 0, invalid = 0;
    for (int round = 0; round < 60'000; ++round) {
        std::string s;
        for (std::size_t n = length(random); n > 0; --n)
            s += static_cast<char>(coin(random) == 0 ? any(random) : interesting[pick(random)]);
        Json value(s);
        auto expected = dumped(value);
        ASSERT_EQ(written(value), expected) << testing::PrintToString(s);
        (expected ? valid : invalid)++;
    }
    // Both outcomes must have been exercised for the comparison to mean anything.
    EXPECT_GT(valid, 3'000);
    EXPECT_GT(invalid, 3'000);
}

TEST(JsonWrite, NumbersAndOtherValuesMatchDump) {
    const double doubles[] = {0.0,
                              -0.0,
                              0.1,
                              5.0,
                              12.3,
                              104.7,
                              1e-7,
                              1e-5,
                              123456789012345680.0,
                              1e21,
                              1.7976931348623157e308,
                              4.9e-324,
                              -2.5e-300,
                              1.0 / 3.0,
                              std::nextafter(1.0, 2.0)};
    std::vector<Json> values = {nullptr,
                                true,
                                false,
                                0,
                                -1,
                                std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max(),
                                std::numeric_limits<std::uint64_t>::max(),
                                Json::array(),
                                Json::object(),
                                Json::array({Json::array(), Json::object(), nullptr}),
                                Json{{"b", 1}, {"a", Json{{"z", Json::array({1, 2.5, "x"})}, {"", false}}}},
                                Json::binary({1, 2, 255}, 7)};
    for (double d : doubles)
        values.emplace_back(d);
    // Tree-shaped rows: one decimal of a megabyte, as the scan writes its sizes.
    for (int i = 0; i < 20'000; ++i)
        values.push_back(
            Json::array({"/r/" + std::to_string(i), static_cast<double>(i % 997) / 10.0 + 5.0, i % 3}));
    std::mt19937_64 random(7);
    for (int i = 0; i < 20'000; ++i) {
        double d;
        std::uint64_t bits = random();
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d))
            values.emplace_back(d);
    }
    for (const auto& value : values)
        EXPECT_EQ(written(value), dumped(value)) << value.dump();
    EXPECT_EQ(written(Json(std::string("\xFF"))), std::nullopt);
}

TEST(JsonWrite, ChannelOptions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Without options a non-finite number is written as dump writes it; finiteOnly refuses the value.
    for (const Json& value : {Json(nan), Json{{"x", Json::array({1, -inf})}}}) {
        EXPECT_EQ(written(value), dumped(value));
        EXPECT_EQ(written(value, {.finiteOnly = true}), std::nullopt);
    }
    // The separators become escapes in values and keys; the other characters that share their first
    // byte stay as they are.
    Json value = {{"k\xE2\x80\xA8", "a\xE2\x80\xA9 \xE2\x80\xA6"}};
    EXPECT_EQ(written(value, {.escapeLineSeparators = true}), R"({"k\u2028":"a\u2029 )"
                                                              "\xE2\x80\xA6\"}");
    EXPECT_EQ(written(value), dumped(value));
}
