#include "platform/linux/power.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <vector>

namespace larkspin::platform::linux_os {

namespace {

std::string trimmed(std::string s) {
    auto notSpace = [](unsigned char c) { return c != ' ' && c != '\n' && c != '\r' && c != '\t'; };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

// A small kernel attribute file, trimmed; nothing when it cannot be read. Such files are tiny; reading
// stops at a few kilobytes whatever the file claims to be.
std::optional<std::string> smallFile(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return trimmed(std::move(text));
}

std::optional<std::string> attribute(const std::string& folder, const char* name) {
    return smallFile(folder + "/" + name);
}

std::optional<long long> number(const std::string& folder, const char* name) {
    auto text = attribute(folder, name);
    if (!text || text->empty())
        return std::nullopt;
    const std::string& digits = *text;
    const char* first = digits.data();
    const char* last = first + digits.size();
    long long value = 0;
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last)
        return std::nullopt;
    return value;
}

std::vector<std::string> supplies(const std::string& root) {
    std::vector<std::string> names;
    DIR* dir = opendir(root.c_str());
    if (!dir)
        return names;
    while (dirent* entry = readdir(dir)) { // NOLINT(concurrency-mt-unsafe): this directory stream only
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

SysfsPower::SysfsPower(std::string supplyRoot, std::string profileFile)
    : supplyRoot_(std::move(supplyRoot)), profileFile_(std::move(profileFile)) {}

Power::Source SysfsPower::read() {
    Source out;
    bool externalSeen = false, externalOnline = false, discharging = false;
    // Several batteries (some laptops have two) are read as one: their charge is summed.
    long long nowSum = 0, fullSum = 0, designSum = 0;
    bool haveEnergy = false, haveDesign = true;
    int lastCapacity = -1;
    for (const auto& name : supplies(supplyRoot_)) {
        std::string folder = supplyRoot_ + "/" + name;
        auto type = attribute(folder, "type");
        if (!type)
            continue;
        if (*type == "Mains" || *type == "USB" || *type == "Wireless") {
            externalSeen = true;
            if (number(folder, "online").value_or(0) == 1)
                externalOnline = true;
            continue;
        }
        if (*type != "Battery")
            continue;
        // A mouse's or a headset's battery says nothing about what powers the machine.
        if (attribute(folder, "scope").value_or("") == "Device")
            continue;
        if (number(folder, "present").value_or(1) == 0)
            continue;
        out.present = true;
        std::string status = attribute(folder, "status").value_or("");
        if (status == "Discharging")
            discharging = true;
        if (status == "Charging")
            out.charging = true;
        if (auto capacity = number(folder, "capacity"); capacity && *capacity >= 0)
            lastCapacity = static_cast<int>(std::min<long long>(*capacity, 100));
        // Energy (µWh) on most laptops, charge (µAh) on some; never mixed within one battery.
        auto now = number(folder, "energy_now");
        auto full = number(folder, "energy_full");
        auto design = number(folder, "energy_full_design");
        if (!now || !full) {
            now = number(folder, "charge_now");
            full = number(folder, "charge_full");
            design = number(folder, "charge_full_design");
        }
        if (now && full && *now >= 0 && *full > 0) {
            haveEnergy = true;
            nowSum += *now;
            fullSum += *full;
            if (design && *design > 0)
                designSum += *design;
            else
                haveDesign = false;
        }
        if (auto cycles = number(folder, "cycle_count"); cycles && *cycles > 0)
            out.cycles = static_cast<int>(*cycles);
        if (auto health = attribute(folder, "health"); health && !health->empty())
            out.condition = *health;
    }
    if (!out.present)
        return out;
    if (haveEnergy)
        out.percent = static_cast<int>(std::min<long long>(nowSum * 100 / fullSum, 100));
    else
        out.percent = lastCapacity;
    if (haveEnergy && haveDesign && designSum > 0)
        out.healthPercent = static_cast<int>(
            std::lround(static_cast<double>(fullSum) * 100.0 / static_cast<double>(designSum)));
    // On battery when nothing external feeds the machine: either an external supply is known and offline,
    // or none is listed and the battery says it is discharging.
    out.onBattery = !externalOnline && (externalSeen || discharging);
    if (out.onBattery)
        out.charging = false;
    return out;
}

// The firmware's "low-power" profile is what power-profile tools switch to for a power saver mode.
bool SysfsPower::lowPowerMode() {
    return smallFile(profileFile_).value_or("") == "low-power";
}

} // namespace larkspin::platform::linux_os
