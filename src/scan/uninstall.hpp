// What an app leaves behind. `leftovers` lists, for one installed app, the files in the user's and the
// system's Library folders that its name ties to it and to no other installed app; `orphans` finds
// groups of files left by apps that are no longer installed. Neither changes the disk: removal is the
// ordinary clean to the Trash, and every path reported here is first recorded in the registry so that
// the clean accepts it.
#pragma once

#include "base/json.hpp"
#include "platform/places.hpp"

#include <chrono>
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

// One folder the finders look in, with the label the page shows for what is found there.
struct Place {
    std::string folder;
    std::string label;
};

// Where the finders look. The mac profile's table is the Mac's; the linux profile keeps the same user
// table under the home folder and has no system places (docs/platform.md).
struct Places {
    std::vector<Place> user;                // "admin" false
    std::vector<Place> system;              // "admin" true; each item must pass Guard::adminMoveAllowed
    std::vector<std::string> orphanFolders; // where the leftovers of removed apps are looked for
};
Places placesFor(const platform::Places& places);
// placesFor(platform::places()), unless a test put its own in place; tests reset it with nothing.
Places currentPlaces();
void setPlacesForTesting(std::optional<Places> places);

// The metadata query tool and its time limit. Tests point it at a stand-in; reset with no argument.
struct Tools {
    std::string mdfind = "/usr/bin/mdfind";
    std::chrono::seconds timeout{15};
};
void resetForTesting(Tools tools = {});

inline constexpr std::string_view cantTellNote =
    "Larkspin can't tell which files belong to this app, so only the app itself is removed.";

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
