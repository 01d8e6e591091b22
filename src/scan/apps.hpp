// The "apps" section of a scan: installed apps with their size and last use, apps that look unused,
// installers no longer needed, the big caches of a few well-known apps, and the leftovers of apps that
// are gone. With a drive as the target it lists the apps and redundant installers on that drive.
#pragma once

#include "base/json.hpp"
#include "scan/drives.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace larkspin {

class Scanner;

namespace apps {

// The name lower-cased with everything that is not a letter or digit removed.
std::string key(std::string_view name);

} // namespace apps

// {"items", "count", "usageReliable"}. Throws Cancelled.
Json scanApps(Scanner& scanner);
Json scanAppsOnDrive(Scanner& scanner, const Drives::Target& target);

} // namespace larkspin
