#include "base/crypto.hpp"
#include "base/json.hpp"

#include <gtest/gtest.h>

using namespace larkspin;

TEST(Crypto, KnownDigests) {
    EXPECT_EQ(crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 4231 test case 2.
    EXPECT_EQ(crypto::hex(crypto::hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, HexAndBase64RoundTripAndRejectJunk) {
    EXPECT_EQ(crypto::base64("hello"), "aGVsbG8=");
    auto back = crypto::unbase64("aGVsbG8=");
    ASSERT_TRUE(back);
    EXPECT_EQ(crypto::view(*back), "hello");
    EXPECT_FALSE(crypto::unbase64("aGVsbG8"));
    EXPECT_FALSE(crypto::unbase64("aGV=bG8="));
    EXPECT_FALSE(crypto::unhex("abc"));
    EXPECT_FALSE(crypto::unhex("zz"));
    EXPECT_EQ(crypto::hex(*crypto::unhex("00FFa0")), "00ffa0");
}

TEST(Crypto, RandomAndConstantTimeCompare) {
    auto a = crypto::randomBytes(24), b = crypto::randomBytes(24);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 24u);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(crypto::equalConstantTime("same", "same"));
    EXPECT_FALSE(crypto::equalConstantTime("same", "sane"));
    EXPECT_FALSE(crypto::equalConstantTime("same", "samex"));
}

TEST(Json, CanonicalIsSortedCompactAndOnlyForContainers) {
    Json a = Json::object();
    a["zeta"] = 1;
    a["alpha"] = Json::array({true, "x"});
    Json b = Json::object();
    b["alpha"] = Json::array({true, "x"});
    b["zeta"] = 1;
    EXPECT_EQ(*json::canonical(a), R"({"alpha":[true,"x"],"zeta":1})");
    EXPECT_EQ(json::canonical(a), json::canonical(b));
    EXPECT_FALSE(json::canonical(Json("text")));
    EXPECT_FALSE(json::canonical(Json::object({{"bad", std::string("\xFF")}})));
    EXPECT_FALSE(json::parse("{"));
}
