// Kernel figures read from /proc on Linux.
#pragma once

#include "platform/services.hpp"

namespace larkspin::platform::linux_os {

class ProcKernelFigures final : public KernelFigures {
  public:
    // root lets tests point the reader at a copy of /proc.
    explicit ProcKernelFigures(std::string root = "/proc") : root_(std::move(root)) {}
    std::vector<Ticks> processorTicks() override;
    Memory memory() override;
    Swap swap() override;
    std::optional<std::chrono::system_clock::time_point> bootTime() override;
    int activeProcessors() override;

  private:
    std::string root_;
};

} // namespace larkspin::platform::linux_os
