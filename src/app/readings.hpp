// Small readings of the machine that the start-up snapshot carries, taken through the platform's
// services so that tests and the harness can script them.
#pragma once

#include "base/json.hpp"

#include <string>

namespace larkspin::readings {

// The power source summary: {"source": "Charger", or "Battery" followed by " N%" when the charge is
// known and " · Low Power" in low-power mode; "battery": whether the machine runs on battery; "percent":
// the charge, or null when unknown}. Without a power service: a charger, charge unknown.
Json powerSummary();

// Whole days since the machine started; 0 when the boot time is unknown.
long long uptimeDays();

// Active processor cores, at least 1.
int cores();

// The program's short version string.
std::string version();

} // namespace larkspin::readings
