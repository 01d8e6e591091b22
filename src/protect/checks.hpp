// The security settings check: each setting read from the system (a tool's output or a file), judged
// on or off, explained in one sentence, and linked to where the user changes it; the operating system's
// pending updates; and the one-click fixes, which run only through the administrator step (Admin).
//
// A check row (a dictionary that goes to the page unchanged):
//   id, name, ok, detail, unknown (false), url and pane (where the setting is changed; absent where the
//   user cannot change it there), fix (true only when not ok and a one-click fix exists),
//   and on the linux profile panel: the GNOME Settings panel that holds the setting (the argument of
//   `gnome-control-center PANEL`), absent where GNOME Settings has none.
// An update row: id (Guard::id("u", label)), name, detail, sev ("high" or "med"), how.
//
// Both profiles answer the same ids: fv, fw, gk, sip, au, xp, ssh, vnc. docs/platform.md maps each to
// what the linux profile reads.
#pragma once

#include "base/json.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace larkspin::Protect {

// Runs every check of the installed profile in order and returns their rows (the malware-definitions
// row is left out when its source cannot be read). Blocks while the tools run (seconds); work queues
// only.
Json checks();

// The updates the operating system offers, one row each (mac: softwareupdate --list; linux: the
// package manager's upgradable list, security updates "high"). Empty when the updater fails.
Json macOSUpdates();

// The root command line that turns the setting on, when this machine has a one-click fix for it.
std::optional<std::string> oneClick(std::string_view id);

struct FixResult {
    bool ok = false;
    std::string message;
};
// Turns the setting on through Admin::onMain with the prompt "Larkspin wants to turn on LABEL."; does
// not read the setting again afterwards.
FixResult fixSetting(const std::string& id);

// Where the checks read from: the system's own places by default. Tests point them at their own tools
// and files; paths of the linux profile's system files are read below sysRoot.
struct Sources {
    // mac profile
    std::string fdesetup = "/usr/bin/fdesetup";
    std::string socketfilterfw = "/usr/libexec/ApplicationFirewall/socketfilterfw";
    std::string spctl = "/usr/sbin/spctl";
    std::string csrutil = "/usr/bin/csrutil";
    std::string launchctl = "/bin/launchctl";
    std::string softwareupdate = "/usr/sbin/softwareupdate";
    std::string updatePrefs = "/Library/Preferences/com.apple.SoftwareUpdate.plist";
    std::string xprotectInfo =
        "/Library/Apple/System/Library/CoreServices/XProtect.bundle/Contents/Info.plist";
    // linux profile
    std::string sysRoot = "/";
    std::string systemctl = "/usr/bin/systemctl";
    std::string nft = "/usr/sbin/nft";
    std::string mokutil = "/usr/bin/mokutil";
    std::string aptConfig = "/usr/bin/apt-config";
    std::string apt = "/usr/bin/apt";
    std::string unattendedUpgrade = "/usr/bin/unattended-upgrade";
    std::string ufw = "/usr/sbin/ufw";
    std::string firewalld = "/usr/sbin/firewalld";
    std::string clamavDb = "/var/lib/clamav";
};
// Replaces the sources until called again with nothing. Tests only.
void setSourcesForTesting(std::optional<Sources> sources);

inline constexpr std::string_view cannotChangeMessage =
    "Larkspin can't change that setting. Use System Settings.";
inline constexpr std::string_view cancelledMessage = "Cancelled. Nothing was changed.";

} // namespace larkspin::Protect
