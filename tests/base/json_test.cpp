#include "base/json.hpp"

#include <gtest/gtest.h>
#include <string>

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
