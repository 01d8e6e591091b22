// The exact figures behind the tree benchmark: walks one folder with the scanner's disk-usage walk on one
// thread and on several, prints the root's allocated bytes and the number of rows of each, and fails
// when the two walks differ in any row or size. bench/tree/run.sh builds and runs it.
//
// usage: walk_check FOLDER [THREADS]
#include "store/registry.hpp"
#include "scan/scanner.hpp"

#include <chrono>
#include <cstdio>
#include <string>

using namespace larkspin;

namespace {

struct Walked {
    std::int64_t bytes = 0;
    Json rows;
    double seconds = 0;
};

Walked walkWith(const std::string& root, unsigned threads) {
    Registry registry;
    Scanner scanner(registry);
    scanner.walkOptions.threads = threads;
    Walked out;
    out.rows = Json::array();
    auto start = std::chrono::steady_clock::now();
    out.bytes = scanner.walk(root, out.rows, 0, 1);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fputs("usage: walk_check FOLDER [THREADS]\n", stderr);
        return 2;
    }
    std::string root = argv[1];
    unsigned threads = argc == 3 ? static_cast<unsigned>(std::stoul(argv[2])) : 0;
    Walked one = walkWith(root, 1);
    Walked many = walkWith(root, threads);
    std::printf("one thread:    %lld bytes, %zu rows, %.3f s\n", static_cast<long long>(one.bytes), one.rows.size(),
                one.seconds);
    std::printf("several:       %lld bytes, %zu rows, %.3f s (threads %s)\n", static_cast<long long>(many.bytes),
                many.rows.size(), many.seconds, threads == 0 ? "auto" : std::to_string(threads).c_str());
    bool same = one.bytes == many.bytes && one.rows == many.rows;
    std::printf("rows and sizes identical: %s\n", same ? "yes" : "NO");
    std::printf("bytes=%lld\n", static_cast<long long>(many.bytes));
    return same ? 0 : 1;
}
