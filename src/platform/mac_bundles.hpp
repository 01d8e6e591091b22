// App bundles as a Mac lays them out (Name.app/Contents/Info.plist): what the mac profile reads to give an
// installed app's display name for its bundle identifier. Plain file reads; nothing is launched.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspin::platform::mac_bundles {

struct Info {
    std::string bundleId;
    std::string name; // the name the app shows
};

// The identifier and display name in an Info.plist (XML or binary). The name is CFBundleDisplayName,
// else CFBundleName, else fallbackName; a name that is not plain text of at most 200 characters is
// passed over. Nothing when the data is not a property-list dictionary with a bundle identifier.
// The whole of a regular file (never through a link) of at most maxBytes; nothing otherwise.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes);

std::optional<Info> parseInfoPlist(std::string_view data, std::string_view fallbackName);

// The text of a libplist string node; nothing for another kind of node or for a string with a NUL byte
// inside. Read by pointer and length: libplist's copying getter asserts, and so ends the whole program,
// on a string with a NUL inside, and any property list on a disk can hold one.
std::optional<std::string> stringOf(void* node);

// A launch job's property list (XML or binary, a regular file of at most 4 MB, never through a link):
// its "Label" when that is text, and its program: "Program", else the first entry of "ProgramArguments"
// when that is text, else empty. Nothing when the file is not a property-list dictionary.
struct LaunchJob {
    std::optional<std::string> label;
    std::string program;
};
std::optional<LaunchJob> readLaunchJob(const std::string& path);

// The Info.plist of one .app bundle; the fallback name is the bundle's file name without ".app".
std::optional<Info> readBundle(const std::string& bundlePath);

// Identifier → display name of the .app bundles in these folders and in their subfolders one level
// down (as /Applications/Utilities). The first bundle found for an identifier wins: folders in the order
// given, names in sorted order.
std::map<std::string, std::string> namesIn(const std::vector<std::string>& folders);

// The display name of the app with this identifier among the installed platform's app folders. The
// folders are read once and read again only when one of them changes (an app added, removed or
// renamed) or another platform is installed.
std::optional<std::string> appName(const std::string& bundleId);

} // namespace larkspin::platform::mac_bundles
