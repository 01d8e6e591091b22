// Reading through mappings: the bytes read are the file's, whichever window or fallback gives them, and
// a file cut short by someone else while it is mapped is reported as unreadable instead of ending the
// program with SIGBUS.
#include "scan/mapped_read.hpp"

#include "store/temp_home.hpp"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace larkspin;

namespace {

std::string pattern(std::size_t n, int salt) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(salt) * 7 + i / 4099) & 0xff);
    return out;
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(out.good());
}

mapped::Reader openReader(const std::string& path, std::int64_t size, std::size_t window) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    return mapped::Reader(fd, size, window);
}

class MappedReadTest : public fixtures::TempHome {};

} // namespace

TEST_F(MappedReadTest, BytesAreTheFilesWhereverTheWindowsFall) {
    const std::size_t size = 300'001; // not a whole number of pages
    const std::string data = pattern(size, 1);
    const std::string path = home + "/f.bin";
    writeFile(path, data);
    struct Case {
        std::int64_t offset;
        std::size_t n;
    };
    // Windows smaller than a block, larger than the file, and not a whole number of pages; reads that
    // start inside a page, end at the file's end, and go backwards through the file.
    const Case reads[] = {{0, 4096}, {296'000, 4001}, {5, 10}, {4095, 2}, {150'000, 65'536}, {0, size}, {1, 1}};
    for (std::size_t window : {std::size_t{1}, std::size_t{10'000}, std::size_t{65'536}, std::size_t{1} << 20}) {
        SCOPED_TRACE(window);
        auto reader = openReader(path, static_cast<std::int64_t>(size), window);
        std::string buffer(size, '\0');
        for (const auto& r : reads) {
            const char* got = reader.at(r.offset, r.n, buffer.data());
            ASSERT_NE(got, nullptr) << r.offset;
            EXPECT_EQ(std::string(got, r.n), data.substr(static_cast<std::size_t>(r.offset), r.n)) << r.offset;
        }
        // Outside the file: nothing.
        EXPECT_EQ(reader.at(static_cast<std::int64_t>(size) - 1, 2, buffer.data()), nullptr);
        EXPECT_TRUE(reader.stillOfSize());
    }
}

TEST_F(MappedReadTest, CompareTellsSameFromDifferent) {
    const std::string a = pattern(70'000, 2);
    std::string b = a;
    EXPECT_EQ(mapped::compare(a.data(), b.data(), a.size()), mapped::Outcome::Same);
    b[69'999] ^= 1;
    EXPECT_EQ(mapped::compare(a.data(), b.data(), a.size()), mapped::Outcome::Different);
    EXPECT_EQ(mapped::compare(a.data(), b.data(), 69'999), mapped::Outcome::Same);
}

TEST_F(MappedReadTest, AFileCutShortWhileMappedIsUnreadableNotFatal) {
    const std::size_t size = 64 * 4096;
    const std::string data = pattern(size, 3);
    const std::string cut = home + "/cut.bin", kept = home + "/kept.bin";
    writeFile(kept, data);
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "the first range" : "the second range");
        writeFile(cut, data);
        auto cutReader = openReader(cut, static_cast<std::int64_t>(size), size);
        auto keptReader = openReader(kept, static_cast<std::int64_t>(size), size);
        std::string b1(size, '\0'), b2(size, '\0');
        const char* c = cutReader.at(0, size, b1.data());
        const char* k = keptReader.at(0, size, b2.data());
        ASSERT_NE(c, nullptr);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(mapped::compare(c, k, size), mapped::Outcome::Same);
        // Someone else cuts the file to one page: every later page of the mapping is gone.
        ASSERT_EQ(::truncate(cut.c_str(), 4096), 0);
        EXPECT_FALSE(cutReader.stillOfSize());
        EXPECT_EQ(which == 0 ? mapped::compare(c, k, size) : mapped::compare(k, c, size),
                  which == 0 ? mapped::Outcome::FirstUnreadable : mapped::Outcome::SecondUnreadable);
        // The page still there reads as before, and the thread goes on comparing normally.
        EXPECT_EQ(mapped::compare(c, k, 4096), mapped::Outcome::Same);
        EXPECT_EQ(mapped::compare(k, k, size), mapped::Outcome::Same);
    }
}

TEST_F(MappedReadTest, ASigbusOutsideAComparisonStillEndsTheProgram) {
    // The handler answers only for the ranges being compared; any other SIGBUS keeps its usual effect.
    const std::size_t size = 16 * 4096;
    const std::string path = home + "/other.bin";
    writeFile(path, pattern(size, 4));
    EXPECT_EXIT(
        {
            auto reader = openReader(path, static_cast<std::int64_t>(size), size);
            std::string buffer(size, '\0');
            const char* bytes = reader.at(0, size, buffer.data()); // installs the handler
            if (!bytes || ::truncate(path.c_str(), 0) != 0)
                std::_Exit(3);
            volatile char touched = bytes[size - 1];
            (void)touched;
            std::_Exit(0);
        },
        testing::KilledBySignal(SIGBUS), "");
}
