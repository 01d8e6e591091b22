/*
 * Checks how Registry records scanned paths, paths that may only be revealed, app bundles, and
 * three keyed record collections (login, plan, threat). Paths added by later calls accumulate
 * until forgetPaths removes them. Every lookup compares exact strings with no normalising. Each
 * record collection has its own ids, and a later set under an id replaces the earlier record. The
 * last test runs adds and lookups from four threads at once and expects every write to stay
 * visible.
 */
#include "store/registry.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace larkspin;

TEST(Registry, PathsAreKeptUntilCleaningForgetsThem) {
    Registry r;
    r.addPaths({"/Users/ana/Library/Caches/app", "/Users/ana/Downloads/old.dmg"});
    EXPECT_TRUE(r.hasPath("/Users/ana/Library/Caches/app"));
    // Forgetting a path that was never added is expected to do nothing; only the listed path that
    // exists goes away, and the other recorded path stays.
    r.forgetPaths({"/Users/ana/Library/Caches/app", "/never/added"});
    EXPECT_FALSE(r.hasPath("/Users/ana/Library/Caches/app"));
    EXPECT_TRUE(r.hasPath("/Users/ana/Downloads/old.dmg"));
    // A later scan adds to what earlier scans recorded.
    r.addPaths({"/Users/ana/Movies/big.mov"});
    EXPECT_TRUE(r.hasPath("/Users/ana/Downloads/old.dmg"));
}

TEST(Registry, PathsAreComparedAsExactStrings) {
    Registry r;
    r.addPaths({"/Users/ana/Downloads/Report.pdf"});
    // Each variant differs from the stored path only by letter case, a trailing slash, a doubled
    // slash or a dot-dot step, and none may match. Callers must therefore pass paths exactly as
    // the registry received them.
    for (const char* other :
         {"/Users/ana/Downloads/report.pdf", "/Users/ana/Downloads/Report.pdf/",
          "/Users/ana//Downloads/Report.pdf", "/Users/ana/Downloads/../Downloads/Report.pdf"}) {
        EXPECT_FALSE(r.hasPath(other)) << other;
        EXPECT_FALSE(r.canReveal(other)) << other;
    }
}

TEST(Registry, RevealOnlyPathsCanBeShownButNotActedOn) {
    Registry r;
    // addReveal makes a path revealable without recording it for hasPath, while paths from
    // addPaths are also revealable.
    r.addReveal("/Applications/Suspicious.app");
    r.addPaths({"/Users/ana/Library/Logs/a.log"});
    EXPECT_TRUE(r.canReveal("/Applications/Suspicious.app"));
    EXPECT_FALSE(r.hasPath("/Applications/Suspicious.app"));
    EXPECT_TRUE(r.canReveal("/Users/ana/Library/Logs/a.log"));
    // Forgetting a cleaned path also ends showing it, unless a scan listed it for showing.
    r.forgetPaths({"/Users/ana/Library/Logs/a.log"});
    EXPECT_FALSE(r.canReveal("/Users/ana/Library/Logs/a.log"));
}

TEST(Registry, RecordsKeepTheNewestUnderAnIdAndOlderIdsStay) {
    Registry r;
    r.setLogin("l1", {{"name", "Helper"}, {"enabled", true}});
    // The second set under l1 replaces the first, so "enabled" reads false below.
    r.setLogin("l1", {{"name", "Helper"}, {"enabled", false}});
    r.setLogin("l2", {{"name", "Other"}});
    ASSERT_TRUE(r.login("l1"));
    // login gives an empty result for unknown ids and otherwise the stored record, which is
    // dereferenced here.
    EXPECT_EQ((*r.login("l1"))["enabled"], false);
    // A newer listing that no longer shows l2 does not remove it.
    r.setLogin("l3", {{"name", "Newer"}});
    EXPECT_TRUE(r.login("l2"));
    EXPECT_FALSE(r.login("l9"));

    r.setPlan("o1", {{"moves", 3}});
    EXPECT_EQ((*r.plan("o1"))["moves"], 3);
    EXPECT_FALSE(r.plan("l1")); // each collection has its own ids

    r.setThreat("m1", {{"path", "/Library/LaunchAgents/x.plist"}});
    EXPECT_TRUE(r.threat("m1"));
    EXPECT_FALSE(r.threat("o1"));

    // Bundles are a separate set, so a bundle path is not found through hasPath.
    r.addBundle("/Applications/Mail.app");
    EXPECT_TRUE(r.hasBundle("/Applications/Mail.app"));
    EXPECT_FALSE(r.hasPath("/Applications/Mail.app"));
    EXPECT_FALSE(r.hasBundle("/Applications/Notes.app"));
}

TEST(Registry, ScansAndLookUpsMayRunAtTheSameTime) {
    Registry r;
    constexpr int perThread = 2000;
    std::vector<std::thread> threads;
    threads.reserve(4);
    // Each of the four threads adds 2000 distinct paths, from /tN/0 to /tN/1999, and a threat
    // record keyed by the same text. It then checks at once that its own path is visible.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&r, t] {
            for (int i = 0; i < perThread; ++i) {
                std::string p = "/t" + std::to_string(t) + "/" + std::to_string(i);
                r.addPaths({p});
                r.setThreat(p, {{"i", i}});
                if (!r.hasPath(p) || !r.canReveal(p))
                    ADD_FAILURE() << p;
            }
        });
    for (auto& th : threads)
        th.join();
    // After the join, ids are sampled every 397 steps (0, 397, 794, 1191, 1588, 1985, so six per
    // thread) to confirm their threat records survived the concurrent writes.
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < perThread; i += 397)
            EXPECT_TRUE(r.threat("/t" + std::to_string(t) + "/" + std::to_string(i)));
}
