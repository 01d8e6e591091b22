/*
 * Reads processor, memory, swap and boot figures from text files under a /proc-style root and
 * parses them again on every call, so nothing is cached. Missing files or fields give empty or
 * zero values rather than errors. The processor count comes from sysconf instead of the root.
 */
#include "platform/linux/kernel.hpp"

#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

namespace larkspin::platform::linux_os {

namespace {

// /proc/meminfo as name → bytes.
std::map<std::string, std::uint64_t> meminfo(const std::string& root) {
    std::map<std::string, std::uint64_t> out;
    std::ifstream in(root + "/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        std::uint64_t kib = 0;
        if (fields >> name >> kib) {
            if (!name.empty() && name.back() == ':') name.pop_back();
            // Values are in KiB, so "MemTotal: 2048 kB" becomes MemTotal → 2097152; a repeated
            // name keeps its last value.
            out[name] = kib * 1024;
        }
    }
    return out;
}

} // namespace

std::vector<KernelFigures::Ticks> ProcKernelFigures::processorTicks() {
    std::vector<Ticks> out;
    std::ifstream in(root_ + "/stat");
    std::string line;
    while (std::getline(in, line)) {
        // One "cpuN" line per processor; the plain "cpu" line is the sum and is skipped.
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream fields(line);
        std::string name;
        std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
        fields >> name >> user >> nice >> system >> idle >> iowait;
        // Idle and iowait are summed into one figure and later columns are ignored. The values go
        // in the order user, system, idle+iowait, nice, and a field that fails to parse stays 0.
        out.push_back({user, system, idle + iowait, nice});
    }
    return out;
}

KernelFigures::Memory ProcKernelFigures::memory() {
    auto m = meminfo(root_);
    Memory out;
    out.total = m["MemTotal"];
    // Without a MemAvailable line, MemFree is used; operator[] yields 0 when a name is absent.
    out.available = m.count("MemAvailable") ? m["MemAvailable"] : m["MemFree"];
    // Clamped at zero so that a total below available cannot wrap the unsigned subtraction; swap
    // below does the same.
    out.used = out.total > out.available ? out.total - out.available : 0;
    return out;
}

KernelFigures::Swap ProcKernelFigures::swap() {
    auto m = meminfo(root_);
    Swap out;
    out.total = m["SwapTotal"];
    out.used = out.total > m["SwapFree"] ? out.total - m["SwapFree"] : 0;
    return out;
}

std::optional<std::chrono::system_clock::time_point> ProcKernelFigures::bootTime() {
    std::ifstream in(root_ + "/stat");
    std::string key;
    long long value = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // The first btime line with a positive value wins, read as seconds since the epoch.
        if (fields >> key >> value && key == "btime" && value > 0)
            return std::chrono::system_clock::time_point(std::chrono::seconds(value));
    }
    return std::nullopt;
}

int ProcKernelFigures::activeProcessors() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

} // namespace larkspin::platform::linux_os
