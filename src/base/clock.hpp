// The time source every engine asks, so tests can move time without sleeping.
#pragma once

#include <chrono>
#include <functional>

namespace larkspin::clock {

using WallTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

// Wall-clock time (dates in files and texts).
WallTime now();
// Monotonic time (time limits, throttling, token lifetimes).
SteadyTime steady();

// Test hooks: replace either source; an empty function restores the real clock.
void setWall(std::function<WallTime()> source);
void setSteady(std::function<SteadyTime()> source);

// A manual clock for tests: starts at a fixed point and moves only when told.
class Manual {
  public:
    Manual();
    ~Manual();
    Manual(const Manual&) = delete;
    Manual& operator=(const Manual&) = delete;
    void advance(std::chrono::milliseconds by);

  private:
    struct State;
    State* state_;
};

} // namespace larkspin::clock
