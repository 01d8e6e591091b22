/*
 * Gathers small machine readings from the platform's services, the clock and a build-time macro,
 * each falling back to a fixed value when its service is missing, so callers always get an answer.
 */
#include "app/readings.hpp"

#include "base/clock.hpp"
#include "platform/services.hpp"

namespace larkspin::readings {

Json powerSummary() {
    auto power = platform::services().power;
    if (!power)
        return Json{{"source", "Charger"}, {"battery", false}, {"percent", nullptr}};
    auto s = power->read();
    // A negative percent means the charge is unknown and becomes null.
    Json percent = s.percent >= 0 ? Json(s.percent) : Json(nullptr);
    if (!s.onBattery)
        return Json{{"source", "Charger"}, {"battery", false}, {"percent", percent}};
    std::string source = "Battery";
    if (s.percent >= 0)
        source += " " + std::to_string(s.percent) + "%";
    if (power->lowPowerMode())
        source += " \u00B7 Low Power";
    return Json{{"source", source}, {"battery", true}, {"percent", percent}};
}

long long uptimeDays() {
    auto kernel = platform::services().kernel;
    if (!kernel)
        return 0;
    auto boot = kernel->bootTime();
    if (!boot)
        return 0;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - *boot).count();
    // A boot time later than now gives 0 rather than a negative count; 200000 seconds gives 2
    // whole days.
    return seconds > 0 ? seconds / 86'400 : 0;
}

int cores() {
    auto kernel = platform::services().kernel;
    int n = kernel ? kernel->activeProcessors() : 1;
    return n > 0 ? n : 1;
}

std::string version() {
#ifdef LARKSPIN_VERSION
    return LARKSPIN_VERSION;
#else
    return {};
#endif
}

} // namespace larkspin::readings
