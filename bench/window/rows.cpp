// The engine's part of a 100,000-row tree reply: making the rows' values from the walk's rows and
// writing the reply script the window sends (the window's benchRows command does the same). WebKit's
// part — moving the script to the page and running it — is timed by the window benchmark.
//
// Each round also makes the same reply the way it was made before (a row value from an initializer
// list, appended to an array that grows as it goes; Json::dump, then the line separators escaped in a
// second pass, then the text copied into the script) and checks that both scripts are the same bytes.
//
// Built on demand: cmake --build BUILD --target larkspin-bench-rows; run through bench/window/rows.sh.
// usage: larkspin-bench-rows [ROWS] [ROUNDS]
#include "app/bridge.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "scan/scanner.hpp"
#include "scan/scanner_walk.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace larkspin;
using Clock = std::chrono::steady_clock;

namespace {

// Wall-clock time and this thread's processor time. On a shared machine the wall-clock time also holds
// the time other processes had the processor; the processor time does not.
struct Stamp {
    Clock::time_point wall;
    double cpu = 0; // ms
};

Stamp now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return {Clock::now(), static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6};
}

double ms(const Stamp& a, const Stamp& b) {
    return std::chrono::duration<double, std::milli>(b.wall - a.wall).count();
}
double cpuMs(const Stamp& a, const Stamp& b) {
    return b.cpu - a.cpu;
}

// Rows shaped like a home folder's tree: deep paths, sizes of one decimal, all three kinds. The same
// rows as the window's benchRows command.
std::vector<scanwalk::Row> walkedRows(std::size_t count) {
    std::vector<scanwalk::Row> rows(count);
    for (std::size_t i = 0; i < count; ++i)
        rows[i] = {"/home/user/Projects/folder-" + std::to_string(i) + "/build/output",
                   static_cast<std::int64_t>(i % 997 + 50) * 100'000, static_cast<int>(i % 3)};
    return rows;
}

// ---- the way it was made before ----

Json rowsBefore(std::vector<scanwalk::Row>& walked) {
    Json rows = Json::array();
    for (auto& row : walked)
        rows.push_back(Json::array({std::move(row.path), text::decimalMB(row.bytes), row.kind}));
    return rows;
}

std::string scriptBefore(long long id, const Json& value) {
    std::string out = value.dump();
    static const std::string lineSep = "\xE2\x80\xA8", paraSep = "\xE2\x80\xA9";
    if (out.find('\xE2') != std::string::npos) {
        std::string escaped;
        std::size_t from = 0;
        for (std::size_t at = out.find('\xE2'); at != std::string::npos; at = out.find('\xE2', at + 1)) {
            std::string here = out.substr(at, 3);
            if (here != lineSep && here != paraSep)
                continue;
            escaped.append(out, from, at - from);
            escaped += here == lineSep ? "\\u2028" : "\\u2029";
            from = at + 3;
        }
        escaped.append(out, from, std::string::npos);
        out = std::move(escaped);
    }
    std::string wrapped = "{\"v\":" + out + "}";
    return "window.__nativeReply(" + std::to_string(id) + ", true, (" + wrapped + ").v)";
}

struct Times {
    std::vector<double> build, encode, total, cpu;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double least(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
    Times before, after;
    std::size_t bytes = 0;
    bool same = true;
    for (int round = 0; round < rounds; ++round) {
        // Alternating which goes first keeps the allocator's state from favouring one of them.
        for (int turn = 0; turn < 2; ++turn) {
            const bool isNew = (turn == 0) == (round % 2 == 0);
            auto walked = walkedRows(count);
            std::string script;
            auto t0 = now();
            Json value;
            if (isNew) {
                Json rows = Json::array();
                Scanner::appendRows(walked, rows);
                value = Json{{"rows", std::move(rows)}};
            } else {
                value = Json{{"rows", rowsBefore(walked)}};
            }
            auto t1 = now();
            script = isNew ? Bridge::replyScript(900'000, true, value) : scriptBefore(900'000, value);
            auto t2 = now();
            Times& t = isNew ? after : before;
            t.build.push_back(ms(t0, t1));
            t.encode.push_back(ms(t1, t2));
            t.total.push_back(ms(t0, t2));
            t.cpu.push_back(cpuMs(t0, t2));
            if (isNew) {
                bytes = script.size();
                same = same && script == scriptBefore(900'000, value);
            }
        }
    }
    std::printf("rows %zu\nrounds %d\nscript-bytes %zu\nidentical %s\n", count, rounds, bytes, same ? "yes" : "no");
    auto line = [](const char* name, const std::vector<double>& b, const std::vector<double>& a) {
        std::printf("%s %.1f %.1f %.1f %.1f\n", name, median(b), least(b), median(a), least(a));
    };
    std::printf("# measure: before median, before min, now median, now min (ms)\n");
    line("build", before.build, after.build);
    line("encode", before.encode, after.encode);
    line("total", before.total, after.total);
    line("cpu", before.cpu, after.cpu);
    return same ? 0 : 1;
}
