/*
 * Test doubles for power state and kernel figures whose values the test chooses. Each class keeps
 * its values in one Locked record. Every getter copies a single field out through with, and each
 * set call replaces the whole record in one with call rather than field by field.
 */
#include "platform/fake/fake_power.hpp"

namespace larkspin::platform::fake {

FakePower::FakePower(Source source, bool lowPower) : state_(State{std::move(source), lowPower}) {}

Power::Source FakePower::read() {
    return state_.with([](const State& s) { return s.source; });
}

bool FakePower::lowPowerMode() {
    return state_.with([](const State& s) { return s.lowPower; });
}

void FakePower::set(Source source, bool lowPower) {
    // A fresh State is assigned in a single with call, so the source and the low-power flag always
    // change as a pair.
    state_.with([&](State& s) { s = State{std::move(source), lowPower}; });
}

FakeKernelFigures::FakeKernelFigures() = default;
FakeKernelFigures::FakeKernelFigures(Figures figures) : figures_(std::move(figures)) {}

std::vector<KernelFigures::Ticks> FakeKernelFigures::processorTicks() {
    return figures_.with([](const Figures& f) { return f.ticks; });
}
KernelFigures::Memory FakeKernelFigures::memory() {
    return figures_.with([](const Figures& f) { return f.memory; });
}
KernelFigures::Swap FakeKernelFigures::swap() {
    return figures_.with([](const Figures& f) { return f.swap; });
}
std::optional<std::chrono::system_clock::time_point> FakeKernelFigures::bootTime() {
    return figures_.with([](const Figures& f) { return f.bootTime; });
}
int FakeKernelFigures::activeProcessors() {
    return figures_.with([](const Figures& f) { return f.processors; });
}
void FakeKernelFigures::set(Figures figures) {
    figures_.with([&](Figures& f) { f = std::move(figures); });
}

} // namespace larkspin::platform::fake
