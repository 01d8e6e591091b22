#include "platform/services.hpp"

#include <atomic>

namespace larkspin::platform {

namespace {
// Written by install (at start, or between tests, while no engine thread runs); read everywhere else.
Platform installed;
std::atomic<unsigned> installCount{0};
} // namespace

void install(Platform p) {
    installed = std::move(p);
    installCount.fetch_add(1);
}

const Platform& current() { return installed; }
const Places& places() { return installed.places; }
const Services& services() { return installed.services; }
unsigned generation() { return installCount.load(); }

} // namespace larkspin::platform
