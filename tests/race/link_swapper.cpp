// Swaps two names with renameat2(RENAME_EXCHANGE) as fast as it can, the way an attacker racing a
// move would: one is a real folder, the other a link to a folder that must never be touched. Stops on
// SIGTERM or SIGINT, leaves both names as it found them, and prints how many swaps it made.
//
//     larkspin-link-swapper PATH OTHER
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>

namespace {
volatile std::sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }
} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PATH OTHER\n", argv[0]);
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    unsigned long long swaps = 0;
    while (!stop) {
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) {
            std::fprintf(stderr, "renameat2: %s\n", std::strerror(errno));
            return 1;
        }
        ++swaps;
    }
    if (swaps % 2 == 1) {
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) != 0) return 1;
        ++swaps;
    }
    std::printf("%llu\n", swaps);
    return 0;
}
