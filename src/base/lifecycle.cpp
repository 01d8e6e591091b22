/*
 * Holds one atomic process-wide flag, set when data is erased and cleared only by the test reset.
 */
#include "base/lifecycle.hpp"

#include <atomic>

namespace larkspin::lifecycle {

namespace {
std::atomic<bool> erased{false};
} // namespace

bool dataErased() {
    return erased.load();
}
void markDataErased() {
    erased.store(true);
}
void resetForTesting() {
    erased.store(false);
}

} // namespace larkspin::lifecycle
