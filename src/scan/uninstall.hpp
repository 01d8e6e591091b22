// What an app leaves behind. `leftovers` lists, for one installed app, the files in the user's and the
// system's Library folders that its name ties to it and to no other installed app; `orphans` finds
// groups of files left by apps that are no longer installed. Neither changes the disk: removal is the
// ordinary clean to the Trash, and every path reported here is first recorded in the registry so that
// the clean accepts it.
#pragma once

#include "base/json.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspin {

class Registry;

namespace Uninstall {

struct Identity {
    std::string bid;
    std::string name;
};

// The folded name with the known endings (".plist", ".savedstate", …) removed, each once, in order.
std::string stem(std::string_view name);
bool isBundleID(std::string_view text);
// "exact", "name" or nothing.
std::optional<std::string> match(std::string_view fileName, std::string_view bid, std::string_view appName);
std::optional<Identity> identity(const std::string& appPath);
// (bundle identifier, display name) of every app in the platform's app list.
std::vector<Identity> installed();
// The "Program" of a launch job's property list, else its first "ProgramArguments" entry, else "".
std::string program(const std::string& plistPath);
std::optional<std::string> managedNote(const std::string& appPath, std::string_view bid);
// Whether the metadata index answers at all (it finds the file manager's own bundle).
bool spotlightWorks();

// {"items": [...], "note"?: text}. Never fails.
Json leftovers(const std::string& appPath, Registry& registry);

// The orphan groups, largest first. `check` throws (Cancelled) when the scan was cancelled; that is
// passed on unchanged.
std::vector<Json> orphans(const std::vector<std::string>& installedIds, const std::function<void()>& check,
                          Registry& registry);

} // namespace Uninstall
} // namespace larkspin
