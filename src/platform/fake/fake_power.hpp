// Power and kernel figures for tests and the harness, with values the test sets.
#pragma once

#include "base/locked.hpp"
#include "platform/services.hpp"

namespace larkspin::platform::fake {

class FakePower final : public Power {
  public:
    // With the defaults, the source is value-initialised and low-power mode is off, so a
    // default-built fake reports a plain state until set is called.
    explicit FakePower(Source source = {}, bool lowPower = false);
    Source read() override;
    bool lowPowerMode() override;
    void set(Source source, bool lowPower);

  private:
    struct State {
        Source source;
        bool lowPower = false;
    };
    Locked<State> state_;
};

class FakeKernelFigures final : public KernelFigures {
  public:
    struct Figures {
        std::vector<Ticks> ticks;
        Memory memory;
        Swap swap;
        std::optional<std::chrono::system_clock::time_point> bootTime;
        // Nothing ties processors to the size of ticks: activeProcessors and processorTicks each
        // return their own field, so a test that wants them to agree must set both.
        int processors = 1;
    };
    FakeKernelFigures();
    explicit FakeKernelFigures(Figures figures);
    std::vector<Ticks> processorTicks() override;
    Memory memory() override;
    Swap swap() override;
    std::optional<std::chrono::system_clock::time_point> bootTime() override;
    int activeProcessors() override;
    void set(Figures figures);

  private:
    Locked<Figures> figures_;
};

} // namespace larkspin::platform::fake
