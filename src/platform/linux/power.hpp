// The power source on Linux, read from the kernel's power-supply class (/sys/class/power_supply) and the
// firmware's platform profile for the low-power mode.
#pragma once

#include "platform/services.hpp"

#include <string>

namespace larkspin::platform::linux_os {

class SysfsPower final : public Power {
  public:
    // Both paths can point at copies so tests read fixture folders.
    explicit SysfsPower(std::string supplyRoot = "/sys/class/power_supply",
                        std::string profileFile = "/sys/firmware/acpi/platform_profile");
    Source read() override;
    bool lowPowerMode() override;

  private:
    std::string supplyRoot_;
    std::string profileFile_;
};

} // namespace larkspin::platform::linux_os
