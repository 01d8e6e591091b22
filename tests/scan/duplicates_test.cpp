// The duplicate finder against small trees in a temporary Mac-shaped home. Contents are pseudo-random
// bytes from a seed, so two files are identical only when a test makes them so. The cases that matter
// most are files a fingerprint of the first and last 64 KiB cannot tell apart: they must never be
// offered as duplicates, whichever way the whole content is confirmed.
#include "store/registry.hpp"
#include "base/crypto.hpp"
#include "scan/duplicates.hpp"
#include "scan/scanner.hpp"
#include "store/store.hpp"
#include "store/temp_home.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace larkspin;
namespace fs = std::filesystem;

namespace {

// Deterministic bytes: the same seed gives the same content.
std::string bytes(std::size_t n, std::uint64_t seed) {
    std::string out(n, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < n; i += 8) {
        x += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        for (std::size_t j = 0; j < 8 && i + j < n; ++j)
            out[i + j] = static_cast<char>((z >> (8 * j)) & 0xff);
    }
    return out;
}

std::string changedAt(std::string data, std::size_t offset) {
    data[offset] = static_cast<char>(data[offset] ^ 0x5a);
    return data;
}

void write(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Birth time in nanoseconds, when the file system records one.
std::optional<long long> birth(const std::string& path) {
    struct statx sx;
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 ||
        !(sx.stx_mask & STATX_BTIME))
        return std::nullopt;
    return static_cast<long long>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
}

using Group = std::vector<std::string>;

std::vector<std::string> filesOf(const Json& group) {
    std::vector<std::string> out;
    for (const auto& row : group["files"])
        out.push_back(row[0].get<std::string>());
    return out;
}

// The groups as sets of paths: what must be equal regardless of the order groups come in.
std::set<std::set<std::string>> pathSets(const Json& groups) {
    std::set<std::set<std::string>> out;
    for (const auto& group : groups) {
        auto files = filesOf(group);
        out.emplace(files.begin(), files.end());
    }
    return out;
}

struct Way {
    const char* name;
    duplicates::Options options;
};

// Every way of confirming the whole content: side by side in large or small blocks, by digests, on one
// thread or several. The groups must be the same.
const std::vector<Way> kWays = {
    {"side by side", {}},
    {"by digest", {.threads = 2, .compareAtOnce = 1}},
    {"small blocks on one thread", {.threads = 1, .compareAtOnce = 32, .blockBytes = 4096}},
    {"by digest in small blocks on four threads", {.threads = 4, .compareAtOnce = 1, .blockBytes = 4096}},
};

class DuplicatesTest : public fixtures::TempHome {
  protected:
    // The section on its own, as a scan run would call it once its settings are read; minBytes may be
    // below the smallest setting (one megabyte) so that small files can be used.
    Json find(std::int64_t minBytes, const duplicates::Options& options = {},
              std::optional<Drives::Target> target = std::nullopt) {
        Scanner s(registry);
        s.home = home;
        s.dupMinBytes = minBytes;
        s.target = std::move(target);
        return scanDuplicates(s, options);
    }

    // A whole scan run of the "dup" section, with the settings in the store.
    Json scan() {
        Scanner s(registry);
        Json out = s.run({"dup"}, std::nullopt);
        return out["dup"];
    }

    Registry registry;
};

// ---- the fault a fingerprint alone would make ----

TEST_F(DuplicatesTest, FilesDifferingWhereTheFingerprintDoesNotLookAreNeverAGroup) {
    struct Case {
        const char* what;
        std::size_t size;
        std::size_t changed;
    };
    const Case cases[] = {
        {"the middle of a 1 MB file", 1'000'000, 500'000},
        {"the first byte after the first 64 KiB", 1'000'000, 65'536},
        {"the last byte before the last 64 KiB", 1'000'000, 1'000'000 - 65'537},
        {"the tail of a 100,000-byte file", 100'000, 99'999},
        {"just past the first 64 KiB of a 100,000-byte file", 100'000, 65'536},
        {"the middle of a 131,072-byte file", 131'072, 100'000},
    };
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        std::uint64_t seed = 1;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string dir = home + "/Documents/case";
            const std::string original = bytes(c.size, seed++);
            write(dir + "/a.bin", original);
            write(dir + "/b.bin", changedAt(original, c.changed));
            // The fast filter cannot tell them apart; only the whole content can.
            ASSERT_EQ(duplicates::fingerprint(dir + "/a.bin", static_cast<std::int64_t>(c.size)),
                      duplicates::fingerprint(dir + "/b.bin", static_cast<std::int64_t>(c.size)));
            EXPECT_EQ(find(1, way.options), Json::array());
            fs::remove_all(dir);
        }
    }
}

TEST_F(DuplicatesTest, AFileDifferingAnywhereLeavesItsGroupWhereverTheBlockIs) {
    // Files of one size are compared block by block, their ends first. Whichever block the difference
    // falls in (the first, the last, a short last block, the one after the first, the one before the
    // last), the changed file leaves and its two identical neighbours stay one group.
    struct Case {
        const char* what;
        std::size_t size;
        std::size_t changed;
    };
    const Case cases[] = {
        {"the first byte", 1'000'000, 0},
        {"the last byte", 1'000'000, 999'999},
        {"the last byte of a short last block", 1'000'001, 1'000'000},
        {"the first byte of a short last block", 1'000'001, 983'040},
        {"the last byte of the second block", 1'000'000, 131'071},
        {"the block before the last", 1'000'000, 983'039},
        {"the last byte of a two-block file", 131'072, 131'071},
        {"the first byte of a file smaller than a block", 5'000, 0},
        {"the only byte of a one-byte file", 1, 0},
    };
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        std::uint64_t seed = 50;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string dir = home + "/Documents/case";
            const std::string original = bytes(c.size, seed++);
            write(dir + "/a.bin", original);
            write(dir + "/b.bin", changedAt(original, c.changed));
            write(dir + "/c.bin", original);
            EXPECT_EQ(pathSets(find(1, way.options)),
                      (std::set<std::set<std::string>>{{dir + "/a.bin", dir + "/c.bin"}}));
            fs::remove_all(dir);
        }
    }
}

TEST_F(DuplicatesTest, CandidateGroupsAreSplitIntoTrulyIdenticalSets) {
    struct Case {
        const char* what;
        std::vector<int> variants; // files in discovery order; equal numbers are identical files
        std::set<std::set<std::string>> expected;
    };
    // All files share their size and their first and last 64 KiB; variant v differs from variant 0 at
    // byte 400,000 + v.
    const Case cases[] = {
        {"true duplicates", {0, 0}, {{"f0", "f1"}}},
        {"two identical and one different", {0, 1, 0}, {{"f0", "f2"}}},
        {"one different, then two identical", {1, 0, 0}, {{"f1", "f2"}}},
        {"two pairs", {0, 1, 1, 0}, {{"f0", "f3"}, {"f1", "f2"}}},
        {"all different", {0, 1, 2, 3}, {}},
        {"four copies and a stranger", {0, 0, 2, 0, 0}, {{"f0", "f1", "f3", "f4"}}},
    };
    std::uint64_t seed = 100;
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string dir = home + "/Documents/case";
            const std::string original = bytes(1'000'000, seed++);
            for (std::size_t i = 0; i < c.variants.size(); ++i) {
                int v = c.variants[i];
                write(dir + "/f" + std::to_string(i),
                      v == 0 ? original : changedAt(original, 400'000 + static_cast<std::size_t>(v)));
            }
            std::set<std::set<std::string>> expected;
            for (const auto& set : c.expected) {
                std::set<std::string> paths;
                for (const auto& name : set)
                    paths.insert((fs::path(dir) / name).string());
                expected.insert(paths);
            }
            EXPECT_EQ(pathSets(find(1'000'000, way.options)), expected);
            fs::remove_all(dir);
        }
    }
}

TEST_F(DuplicatesTest, TheFingerprintCoversTheFirstAndLastSixtyFourKibibytes) {
    struct Case {
        std::size_t size;
        bool withTail;
    };
    const Case cases[] = {{100'000, false}, {131'072, false}, {131'073, true}, {1'000'000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string path = home + "/f.bin";
        const std::string data = bytes(c.size, c.size);
        write(path, data);
        std::string covered = data.substr(0, 65'536);
        if (c.withTail)
            covered += data.substr(c.size - 65'536);
        EXPECT_EQ(duplicates::fingerprint(path, static_cast<std::int64_t>(c.size)),
                  crypto::sha256Hex(covered));
    }
    // A file that is not the size the walk saw, or is gone, has no fingerprint.
    EXPECT_EQ(duplicates::fingerprint(home + "/f.bin", 999'999), std::nullopt);
    EXPECT_EQ(duplicates::fingerprint(home + "/missing.bin", 1'000'000), std::nullopt);
}

// ---- the groups ----

TEST_F(DuplicatesTest, TrueDuplicatesAreOneGroupWithTheirDatesAndAreRegistered) {
    const std::string data = bytes(1'200'000, 7);
    const std::vector<std::string> paths = {home + "/Documents/report.pdf",
                                            home + "/Music/copy of report.pdf",
                                            home + "/Pictures/old/report (1).pdf"};
    for (const auto& path : paths) {
        write(path, data);
        struct timespec times[2] = {{1'600'000'000, 500'000'000}, {1'600'000'000, 500'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    Json dup = scan();
    ASSERT_EQ(dup.size(), 1u);
    const Json& group = dup[0];
    EXPECT_EQ(group["name"], "report.pdf");
    EXPECT_EQ(group["mb"], 1.2);
    EXPECT_EQ(group["reclaim"], 2.4);
    EXPECT_EQ(filesOf(group), paths); // discovery order: the home's folders by name, then depth first
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const Json& row = group["files"][i];
        ASSERT_EQ(row.size(), 3u);
        EXPECT_DOUBLE_EQ(row[1].get<double>(), 1'600'000'000.5);
        if (auto born = birth(paths[i]))
            EXPECT_NEAR(row[2].get<double>(), static_cast<double>(*born) / 1e9, 1e-6);
        else
            EXPECT_EQ(row[2], 0.0);
        EXPECT_TRUE(registry.hasPath(paths[i])) << paths[i];
    }
    EXPECT_TRUE(group["keep"].is_number_integer());
    // Nothing is touched: the finder only reports.
    for (const auto& path : paths)
        EXPECT_EQ(fs::file_size(path), 1'200'000u);
}

TEST_F(DuplicatesTest, GroupsAreSortedByWhatRemovingTheOtherCopiesWouldFree) {
    // Discovery order is the opposite of the expected order.
    const std::string a = bytes(1'500'000, 1), b = bytes(1'100'000, 2), c = bytes(2'500'000, 3);
    write(home + "/Documents/a1", a);
    write(home + "/Documents/a2", a);
    write(home + "/Movies/b1", b);
    write(home + "/Movies/b2", b);
    write(home + "/Movies/b3", b);
    write(home + "/Pictures/c1", c);
    write(home + "/Pictures/c2", c);
    Json dup = find(1'000'000);
    ASSERT_EQ(dup.size(), 3u);
    const std::pair<const char*, std::pair<double, double>> expected[] = {
        {"c1", {2.5, 2.5}}, {"b1", {1.1, 2.2}}, {"a1", {1.5, 1.5}}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(dup[i]["name"], expected[i].first);
        EXPECT_EQ(dup[i]["mb"], expected[i].second.first);
        EXPECT_EQ(dup[i]["reclaim"], expected[i].second.second);
    }
}

TEST_F(DuplicatesTest, TheSameGroupsWhicheverWayTheContentIsConfirmed) {
    // Many size groups, so that several threads share them out.
    for (int g = 0; g < 24; ++g) {
        const std::string data =
            bytes(200'000 + static_cast<std::size_t>(g) * 1'000, static_cast<std::uint64_t>(g));
        const std::string dir = home + "/Documents/g" + std::to_string(g);
        write(dir + "/one", data);
        write(dir + "/two", g % 3 == 0 ? changedAt(data, 150'000) : data);
        if (g % 4 == 0)
            write(dir + "/three", data);
    }
    Json first = find(1, kWays[0].options);
    // 16 untouched groups, and 2 of the 8 changed ones still hold two identical files thanks to a third.
    EXPECT_EQ(first.size(), 18u);
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        EXPECT_EQ(find(1, way.options), first);
    }
}

// ---- what is searched ----

TEST_F(DuplicatesTest, SkipFoldersHiddenItemsPackagesAndTheLibraryAreNotSearched) {
    // Two identical files in each place; only the control pair may be reported.
    std::vector<std::string> places = {home + "/Library/Caches",
                                       home + "/Applications/Tool",
                                       home + "/.config",
                                       home + "/Documents/.hidden",
                                       home + "/Documents/Thing.app/Contents",
                                       home + "/Documents/Notes.rtfd"};
    for (const char* name : {"node_modules", "bower_components",
                             "vendor",       "Pods",
                             "Carthage",     "DerivedData",
                             ".build",       "build",
                             "dist",         "target",
                             ".gradle",      "venv",
                             ".venv",        "site-packages",
                             "__pycache__",  ".tox",
                             ".git",         ".svn",
                             ".hg",          ".cargo",
                             ".rustup"})
        places.push_back(home + "/Projects/app/" + name + "/deeper");
    std::uint64_t seed = 50;
    for (const auto& place : places) {
        const std::string data = bytes(4'096, seed++);
        write(place + "/one.bin", data);
        write(place + "/two.bin", data);
    }
    // Hidden files next to visible ones, and files directly in the home folder.
    const std::string hidden = bytes(4'096, seed++);
    write(home + "/Documents/.one.bin", hidden);
    write(home + "/Documents/.two.bin", hidden);
    const std::string loose = bytes(4'096, seed++);
    write(home + "/one.bin", loose);
    write(home + "/two.bin", loose);
    const std::string control = bytes(4'096, seed++);
    write(home + "/Projects/app/src/one.bin", control);
    write(home + "/Projects/app/src/two.bin", control);

    EXPECT_EQ(pathSets(find(1)), (std::set<std::set<std::string>>{{home + "/Projects/app/src/one.bin",
                                                                   home + "/Projects/app/src/two.bin"}}));
}

TEST_F(DuplicatesTest, ATargetIsTheOnlyRoot) {
    const std::string data = bytes(4'096, 1), other = bytes(4'096, 2);
    write(home + "/Pictures/Trip/a.jpg", data);
    write(home + "/Pictures/b.jpg", data);
    write(home + "/Documents/a.jpg", other);
    write(home + "/Documents/b.jpg", other);
    write(home + "/Documents/c.jpg", data);
    Drives::Target target{"f0123456789abcdef", "Pictures", home + "/Pictures", "folder", false};
    EXPECT_EQ(pathSets(find(1, {}, target)),
              (std::set<std::set<std::string>>{{home + "/Pictures/b.jpg", home + "/Pictures/Trip/a.jpg"}}));
}

TEST_F(DuplicatesTest, FilesBelowTheMinimumSettingAreNeverConsidered) {
    struct Case {
        std::optional<int> dupMin; // the setting in megabytes; nothing for the default
        std::int64_t below, at;
    };
    const Case cases[] = {
        {std::nullopt, 999'999, 1'000'000}, {2, 1'999'999, 2'000'000}, {0, 999'999, 1'000'000}};
    std::uint64_t seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dupMin ? std::to_string(*c.dupMin) : "default");
        if (c.dupMin) {
            ASSERT_TRUE(Store::saveSettings({{"dupMin", *c.dupMin}}));
        }
        const std::string small = bytes(static_cast<std::size_t>(c.below), seed++);
        const std::string big = bytes(static_cast<std::size_t>(c.at), seed++);
        write(home + "/Documents/small1", small);
        write(home + "/Documents/small2", small);
        write(home + "/Documents/big1", big);
        write(home + "/Documents/big2", big);
        EXPECT_EQ(pathSets(scan()),
                  (std::set<std::set<std::string>>{{home + "/Documents/big1", home + "/Documents/big2"}}));
        fs::remove_all(home + "/Documents");
    }
}

TEST_F(DuplicatesTest, ExcludedFoldersAreNotSearched) {
    ASSERT_TRUE(Store::saveSettings({{"excl", Json::array({home + "/Documents/Private", "~/Music"})}}));
    const std::string a = bytes(1'000'000, 1), b = bytes(1'000'000, 2);
    write(home + "/Documents/Private/a1", a);
    write(home + "/Documents/Private/a2", a);
    write(home + "/Music/a3", a);
    write(home + "/Documents/b1", b);
    write(home + "/Documents/Private/b2", b);
    write(home + "/Documents/Public/a4", a);
    EXPECT_EQ(scan(), Json::array());
    write(home + "/Pictures/a5", a);
    EXPECT_EQ(pathSets(scan()),
              (std::set<std::set<std::string>>{{home + "/Documents/Public/a4", home + "/Pictures/a5"}}));
}

TEST_F(DuplicatesTest, LinksAreNeverFollowedNorReported) {
    const std::string data = bytes(4'096, 1);
    write(home + "/Documents/a.bin", data);
    fs::create_symlink(home + "/Documents/a.bin", home + "/Documents/link.bin");
    // A linked folder holding a copy, inside a root and as a root of its own.
    write(home + "/Elsewhere/.store/copy.bin", data);
    fs::create_symlink(home + "/Elsewhere/.store", home + "/Documents/linked");
    fs::create_symlink(home + "/Elsewhere/.store", home + "/Linked");
    EXPECT_EQ(find(1), Json::array());
    write(home + "/Music/real copy.bin", data);
    EXPECT_EQ(pathSets(find(1)),
              (std::set<std::set<std::string>>{{home + "/Documents/a.bin", home + "/Music/real copy.bin"}}));
}

TEST_F(DuplicatesTest, HardLinksCountOnce) {
    const std::string data = bytes(4'096, 1);
    write(home + "/Documents/a.bin", data);
    fs::create_hard_link(home + "/Documents/a.bin", home + "/Documents/hard.bin");
    fs::create_directories(home + "/Music");
    fs::create_hard_link(home + "/Documents/a.bin", home + "/Music/hard too.bin");
    EXPECT_EQ(find(1), Json::array());
    write(home + "/Pictures/copy.bin", data);
    EXPECT_EQ(pathSets(find(1)),
              (std::set<std::set<std::string>>{{home + "/Documents/a.bin", home + "/Pictures/copy.bin"}}));
}

TEST_F(DuplicatesTest, FilesMostlyNotStoredLocallyAreLeftOut) {
    // Two files of the same length that hold no blocks (as a placeholder of a file kept elsewhere).
    for (const char* name : {"/Documents/s1", "/Documents/s2"}) {
        fs::create_directories(home + "/Documents");
        int fd = ::open((home + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 3'000'000), 0);
        ::close(fd);
        struct stat st;
        ASSERT_EQ(::stat((home + name).c_str(), &st), 0);
        ASSERT_LT(st.st_blocks * 512 * 2, st.st_size);
    }
    EXPECT_EQ(find(1'000'000), Json::array());
}

TEST_F(DuplicatesTest, FoldersDeeperThanTheOpenFolderLimitAreStillSearched) {
    const std::string data = bytes(4'096, 1);
    std::string dir = home + "/Documents";
    std::string level10;
    for (int i = 0; i < 90; ++i) {
        dir += "/d" + std::to_string(i);
        if (i == 10)
            level10 = dir;
    }
    write(dir + "/deep.bin", data);
    write(home + "/Documents/top.bin", data);
    // Listed after the deep chain in its folder, so found once the walk climbs back.
    write(level10 + "/z after.bin", data);
    EXPECT_EQ(pathSets(find(1)),
              (std::set<std::set<std::string>>{
                  {dir + "/deep.bin", level10 + "/z after.bin", home + "/Documents/top.bin"}}));
}

// ---- the copy to keep ----

TEST_F(DuplicatesTest, TheCopyToKeepIsOutsideDownloadsAndDesktopThenTheOldest) {
    struct Case {
        const char* what;
        const char* older; // created first
        const char* newer;
        const char* kept;
    };
    // Folders are searched in name order: Desktop, Documents, Downloads, Music, Pictures.
    const Case cases[] = {
        {"an older copy in Downloads and one in Documents", "Downloads/x0", "Documents/x0", "Documents/x0"},
        {"an older copy on the Desktop and one in Music", "Desktop/x1", "Music/x1", "Music/x1"},
        {"two copies outside those places", "Pictures/x2", "Music/x2", "Pictures/x2"},
        {"two copies inside them", "Downloads/x3", "Desktop/x3", "Downloads/x3"},
    };
    std::uint64_t seed = 1;
    for (const auto& c : cases) {
        const std::string data = bytes(4'096, seed++);
        write(home + "/" + c.older, data);
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a later creation time
        write(home + "/" + c.newer, data);
        auto older = birth(home + "/" + c.older), newer = birth(home + "/" + c.newer);
        if (!older || !newer)
            GTEST_SKIP() << "this file system does not record creation times";
        ASSERT_LT(*older, *newer) << c.what;
    }
    Json dup = find(1);
    ASSERT_EQ(dup.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = fs::path(c.kept).filename().string();
        auto group = std::find_if(dup.begin(), dup.end(), [&](const Json& g) { return g["name"] == name; });
        ASSERT_NE(group, dup.end());
        auto files = filesOf(*group);
        EXPECT_EQ(files.at((*group)["keep"].get<std::size_t>()), home + "/" + c.kept);
    }
}

// ---- progress, cancellation and vanishing files ----

TEST_F(DuplicatesTest, CancelDuringTheWalkEndsTheScan) {
    for (int i = 0; i < 5'000; ++i)
        write(home + "/Documents/many/" + std::to_string(i % 50) + "/f" + std::to_string(i), "x");
    const std::string data = bytes(1'000'000, 1);
    write(home + "/Documents/a", data);
    write(home + "/Documents/b", data);
    Scanner s(registry);
    bool delivered = false;
    std::vector<double> afterCancel;
    bool asked = false;
    s.onSection = [&](const std::string&, const Json&) { delivered = true; };
    s.onProgress = [&](double f, const std::string& label) {
        if (asked)
            afterCancel.push_back(f);
        if (!label.empty() && !asked) {
            EXPECT_LT(f, 0.25); // still walking
            asked = true;
            s.cancel();
        }
    };
    EXPECT_THROW(s.run({"dup"}, std::nullopt), Cancelled);
    EXPECT_TRUE(asked);
    EXPECT_FALSE(delivered);
    EXPECT_TRUE(afterCancel.empty());
    EXPECT_FALSE(registry.hasPath(home + "/Documents/a"));
}

TEST_F(DuplicatesTest, CancelWhileGroupsAreConfirmedEndsTheScan) {
    for (const auto& way : kWays) {
        SCOPED_TRACE(way.name);
        const std::string data = bytes(3'000'000, 1);
        write(home + "/Documents/a", data);
        write(home + "/Documents/b", data);
        Scanner s(registry);
        s.setSection("dup",
                     [&](Scanner& self) -> std::optional<Json> { return scanDuplicates(self, way.options); });
        bool asked = false;
        s.onProgress = [&](double f, const std::string& label) {
            if (!asked && f >= 0.25) {
                EXPECT_EQ(label, home + "/Documents/a"); // the group about to be compared
                asked = true;
                s.cancel();
            }
        };
        EXPECT_THROW(s.run({"dup"}, std::nullopt), Cancelled);
        EXPECT_TRUE(asked);
        EXPECT_FALSE(registry.hasPath(home + "/Documents/a"));
    }
}

TEST_F(DuplicatesTest, AFileCutShortWhileItIsComparedIsDropped) {
    // The files are read through mappings; one cut short by someone else after its first blocks were
    // compared must leave the group (reading its lost pages raises SIGBUS, which must not end the scan),
    // whether it leads its set (the others were compared with it) or follows, and whether whole pages
    // are lost or only part of the last one.
    struct Case {
        const char* what;
        const char* cut;
        std::size_t cutTo;
    };
    const Case cases[] = {
        {"the first file, to one page", "a", 4096},
        {"a later file, to one page", "c", 4096},
        {"the first file, inside its last page", "a", 1'000'000 - 10},
        {"a later file, inside its last page", "c", 1'000'000 - 10},
    };
    const std::string data = bytes(1'000'000, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = home + "/Documents/cut";
        for (const char* name : {"a", "b", "c", "d"})
            write(dir + "/" + name, data);
        duplicates::Options options{.threads = 1};
        int seen = 0;
        options.beforeBlock = [&](std::int64_t) {
            if (++seen == 3) { // after the first and the last block
                ASSERT_EQ(::truncate((dir + "/" + c.cut).c_str(), static_cast<off_t>(c.cutTo)), 0);
            }
        };
        std::set<std::string> rest;
        for (const char* name : {"a", "b", "c", "d"})
            if (std::string(name) != c.cut)
                rest.insert(dir + "/" + name);
        EXPECT_EQ(pathSets(find(1, options)), std::set<std::set<std::string>>{rest});
        EXPECT_GT(seen, 3);
        fs::remove_all(dir);
    }
}

TEST_F(DuplicatesTest, AFileThatVanishesBeforeItIsReadIsDropped) {
    const std::string data = bytes(1'000'000, 1);
    for (const char* name : {"a", "b", "c"})
        write(home + "/Documents/" + name, data);
    Scanner s(registry);
    s.onProgress = [&](double f, const std::string&) {
        if (f >= 0.25 && fs::exists(home + "/Documents/c"))
            fs::remove(home + "/Documents/c");
    };
    Json out = s.run({"dup"}, std::nullopt);
    EXPECT_EQ(pathSets(out["dup"]),
              (std::set<std::set<std::string>>{{home + "/Documents/a", home + "/Documents/b"}}));
    EXPECT_FALSE(registry.hasPath(home + "/Documents/c"));
}

} // namespace
