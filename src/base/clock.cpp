/*
 * Routes every time read through replaceable wall and steady sources held under one mutex, falling
 * back to the system clocks when none is set; Manual installs both at construction, moves them
 * together by one shared millisecond offset, and clears them on destruction.
 */
#include "base/clock.hpp"

#include <atomic>
#include <mutex>

namespace larkspin::clock {

namespace {
std::mutex sourceLock;
std::function<WallTime()> wallSource;     // guarded by sourceLock
std::function<SteadyTime()> steadySource; // guarded by sourceLock
} // namespace

WallTime now() {
    // The source is copied under the lock and called outside it, so a source that itself sets a
    // clock does not deadlock.
    std::function<WallTime()> source;
    {
        std::lock_guard lock(sourceLock);
        source = wallSource;
    }
    return source ? source() : std::chrono::system_clock::now();
}

SteadyTime steady() {
    std::function<SteadyTime()> source;
    {
        std::lock_guard lock(sourceLock);
        source = steadySource;
    }
    return source ? source() : std::chrono::steady_clock::now();
}

void setWall(std::function<WallTime()> source) {
    std::lock_guard lock(sourceLock);
    wallSource = std::move(source);
}

void setSteady(std::function<SteadyTime()> source) {
    std::lock_guard lock(sourceLock);
    steadySource = std::move(source);
}

struct Manual::State {
    std::atomic<long long> offsetMs{0};
    WallTime wallStart = std::chrono::system_clock::now();
    SteadyTime steadyStart = std::chrono::steady_clock::now();
};

Manual::Manual() : state_(new State) {
    State* s = state_;
    setWall([s] { return s->wallStart + std::chrono::milliseconds(s->offsetMs.load()); });
    setSteady([s] { return s->steadyStart + std::chrono::milliseconds(s->offsetMs.load()); });
}

Manual::~Manual() {
    // Sources are cleared before the state is deleted, since the installed lambdas point at it.
    setWall({});
    setSteady({});
    delete state_;
}

void Manual::advance(std::chrono::milliseconds by) { state_->offsetMs += by.count(); }

} // namespace larkspin::clock
