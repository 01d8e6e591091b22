// Where things are on this system. Profile "mac" gives exactly the places of a Mac (proven here in the
// Mac-shaped test world); profile "linux" gives their freedesktop equivalents (docs/platform.md).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace larkspin::platform {

enum class Profile { Mac, Linux };

std::string_view profileName(Profile p); // "mac" or "linux"
std::optional<Profile> parseProfile(std::string_view name);

struct Places {
    Profile profile = Profile::Mac;
    std::string home;          // the user's home folder, no trailing slash
    std::string dataDir;       // the program's private data folder
    std::string trashDir;      // the folder whose entries are the user's trashed items
    std::string trashInfoDir;  // linux: the .trashinfo folder beside trashDir; mac: empty
    std::string tempDir;       // the user's temporary folder, links resolved (mac: $TMPDIR resolved)
    std::string tempArea;      // the per-user temporary area (mac: tempDir minus its last component)
    std::string cacheDir;      // the per-user cache folder (mac: tempArea + "/C")
    std::string launchAgentsDir;
    std::string documentsDir;
    std::string downloadsDir;
    std::vector<std::string> volumeRoots;  // where connected drives are mounted
    std::vector<std::string> appFolders;   // where installed apps live

    // The Trash folder of a drive mounted at mountPoint for this user (mac: mount + "/.Trashes/" + uid;
    // linux: mount + "/.Trash-" + uid + "/files").
    std::string driveTrashFolder(std::string_view mountPoint) const;
};

// Builds the places of a profile for the current user, reading the environment the way that system
// does ($HOME, $TMPDIR on a Mac; $HOME and the XDG variables on Linux). `home` overrides $HOME.
Places placesFor(Profile profile, std::optional<std::string> home = std::nullopt);

} // namespace larkspin::platform
