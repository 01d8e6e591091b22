// The security checks as a Mac answers them: each setting from the system tool or file that holds it.
// A tool that cannot start, times out or prints something unexpected reads as the unsafe state, except
// for the two sharing services, where a failing launchctl reads as "not loaded".
#include "base/paths.hpp"
#include "platform/mac_bundles.hpp"
#include "protect/checks_internal.hpp"
#include "scan/guard.hpp"

#include <memory>
#include <plist/plist.h>

namespace larkspin::Protect::detail {

namespace {

using std::chrono::seconds;

constexpr std::string_view updatesUrl =
    "x-apple.systempreferences:com.apple.Software-Update-Settings.extension";
constexpr std::string_view sharingUrl = "x-apple.systempreferences:com.apple.Sharing-Settings.extension";
// A property list of preferences is a few kilobytes.
constexpr std::size_t maxPlist = 1 << 20;

// Lowercases ASCII letters only; every other byte, including those of multibyte characters, passes
// through unchanged, which is enough for matching the tools' ASCII output.
std::string lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Adds the settings link and the pane path the page shows beside a row, overwriting any "url" or
// "pane" the row already had.
Json linked(Json r, std::string_view url, std::string_view pane) {
    r["url"] = url;
    r["pane"] = pane;
    return r;
}

// System Integrity Protection is decided on its status line alone: "enabled." is on; a custom
// configuration is not, even when its list below says some protections are "enabled".
bool sipOn(const std::string& output) {
    // Only the text after this heading up to the end of its line is judged, so the per-protection
    // list further down never counts.
    constexpr std::string_view head = "System Integrity Protection status:";
    std::size_t at = output.find(head);
    if (at == std::string::npos)
        return false;
    std::size_t end = output.find('\n', at);
    std::string_view status = trim(std::string_view(output).substr(
        at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size()));
    // The status must start with "enabled": "enabled." gives true, while "enabled (Custom
    // Configuration)." or "disabled." gives false.
    return status.rfind("enabled", 0) == 0 && !contains(status, "Custom Configuration");
}

using PlistOwner = std::unique_ptr<void, void (*)(plist_t)>;

// The root stays null when the file is unreadable or larger than maxPlist, or when parsing fails.
// The owner frees the tree with plist_free when it goes out of scope.
PlistOwner readPlist(const std::string& path) {
    plist_t root = nullptr;
    if (auto data = platform::mac_bundles::readSmallFile(path, maxPlist))
        plist_from_memory(data->data(), static_cast<std::uint32_t>(data->size()), &root);
    return PlistOwner(root, plist_free);
}

// Each of the three keys must not be a Boolean false; a missing key, another type or an unreadable file
// all read as on.
bool automaticUpdatesOn(const std::string& path) {
    // A file that is missing, too large or unparsable, or whose root is not a dictionary, reads as
    // on.
    auto root = readPlist(path);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return true;
    // These are the same three keys the "au" one-click command sets to true. For example,
    // AutomaticCheckEnabled true with CriticalUpdateInstall false returns false at the second key.
    for (const char* key : {"AutomaticCheckEnabled", "CriticalUpdateInstall", "ConfigDataInstall"}) {
        plist_t node = plist_dict_get_item(root.get(), key);
        if (node && plist_get_node_type(node) == PLIST_BOOLEAN) {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            if (!value)
                return false;
        }
    }
    return true;
}

// Returns no row at all when the bundle's info property list cannot be read as a dictionary, so
// the page then shows no XProtect line rather than a failing one.
std::optional<Json> xprotectRow(const std::string& path) {
    auto root = readPlist(path);
    if (!root || plist_get_node_type(root.get()) != PLIST_DICT)
        return std::nullopt;
    // A missing or non-string version becomes "?" and is passed on to definitionsReading as it
    // stands.
    std::string version =
        platform::mac_bundles::stringOf(plist_dict_get_item(root.get(), "CFBundleShortVersionString"))
            .value_or("?");
    Reading reading = definitionsReading(path, version, "Check Software Update.");
    bool ok = reading.ok;
    Json r = row("xp", "Apple’s built-in malware protection", reading);
    // Only a failing reading gets the Software Update link; a passing row stays without a url.
    if (!ok)
        r = linked(std::move(r), updatesUrl, "General › Software Update");
    return r;
}

} // namespace

// Maps a row id to the shell command that turns that setting on. Only "fw" and "au" have one;
// every other id, including "sip", gives nullopt. The three writes are joined with &&, so a
// failing write stops the rest.
std::optional<std::string> macOneClick(std::string_view id) {
    if (id == "fw")
        return "/usr/libexec/ApplicationFirewall/socketfilterfw --setglobalstate on";
    if (id == "au")
        return "/usr/bin/defaults write /Library/Preferences/com.apple.SoftwareUpdate AutomaticCheckEnabled "
               "-bool true"
               " && /usr/bin/defaults write /Library/Preferences/com.apple.SoftwareUpdate "
               "CriticalUpdateInstall -bool true"
               " && /usr/bin/defaults write /Library/Preferences/com.apple.SoftwareUpdate ConfigDataInstall "
               "-bool true";
    return std::nullopt;
}

// Rows are pushed in a fixed order: FileVault, firewall, Gatekeeper, SIP, automatic updates,
// XProtect when readable, then SSH and Screen Sharing. Each tool call has its own timeout, 20
// seconds for most and 10 seconds for launchctl.
Json macChecks(const Sources& s) {
    Json rows = Json::array();
    auto fv = Guard::run(s.fdesetup, {"status"}, seconds(20));
    rows.push_back(linked(
        row("fv", "FileVault disk encryption",
            pick(contains(fv.output, "FileVault is On"), "On. If your Mac is lost, your files stay private.",
                 "Off. Anyone with your Mac could read the disk.")),
        "x-apple.systempreferences:com.apple.preference.security?FileVault",
        "Privacy & Security › FileVault"));

    // The output is lowercased first, so "Firewall is enabled" and any casing of "State = 1" or
    // "State = 2" all count as on.
    std::string fw = lower(Guard::run(s.socketfilterfw, {"--getglobalstate"}, seconds(20)).output);
    rows.push_back(linked(
        row("fw", "Firewall",
            pick(contains(fw, "enabled") || contains(fw, "state = 1") || contains(fw, "state = 2"),
                 "On. Unwanted incoming connections are blocked.",
                 "Off. It blocks unwanted incoming connections, which matters most on public Wi-Fi.")),
        "x-apple.systempreferences:com.apple.Network-Settings.extension?Firewall", "Network › Firewall"));

    auto gk = Guard::run(s.spctl, {"--status"}, seconds(20));
    rows.push_back(
        linked(row("gk", "Gatekeeper",
                   pick(contains(gk.output, "enabled"),
                        "On. Only apps from the App Store and identified developers open without a warning.",
                        "Off. Any app can open without Apple's check.")),
               "x-apple.systempreferences:com.apple.preference.security?General", "Privacy & Security"));

    // The SIP row gets no settings link, because the setting is not changed from System Settings.
    auto sip = Guard::run(s.csrutil, {"status"}, seconds(20));
    rows.push_back(
        row("sip", "System Integrity Protection",
            pick(sipOn(sip.output), "On. macOS system files are locked against changes.",
                 "Off. System files can be changed. It can only be turned back on from Recovery.")));

    rows.push_back(linked(row("au", "Automatic security updates",
                              pick(automaticUpdatesOn(s.updatePrefs),
                                   "On. Security responses and system files install by themselves.",
                                   "Off. Security fixes wait until you install them by hand.")),
                          updatesUrl, "General › Software Update"));

    if (auto xp = xprotectRow(s.xprotectInfo))
        rows.push_back(std::move(*xp));

    // A zero exit status from launchctl print means the service is loaded and reads as on. Any
    // other status reads as off.
    auto ssh = Guard::run(s.launchctl, {"print", "system/com.openssh.sshd"}, seconds(10));
    rows.push_back(linked(
        row("ssh", "Remote Login (SSH)",
            pick(ssh.status != 0, "Off.", "On. Others on your network can try to log in to this Mac.")),
        sharingUrl, "General › Sharing"));
    auto vnc = Guard::run(s.launchctl, {"print", "system/com.apple.screensharing"}, seconds(10));
    rows.push_back(
        linked(row("vnc", "Screen Sharing",
                   pick(vnc.status != 0, "Off.", "On. Others can ask to see and control your screen.")),
               sharingUrl, "General › Sharing"));
    return rows;
}

// Lists pending system updates parsed from softwareupdate --list, allowing up to 90 seconds. A
// tool that fails or exits non-zero yields an empty list instead of an error row.
Json macUpdates(const Sources& s) {
    Json rows = Json::array();
    auto result = Guard::run(s.softwareupdate, {"--list"}, seconds(90));
    if (result.status != 0)
        return rows;
    std::string pending;
    std::string_view all = result.output;
    while (!all.empty()) {
        std::size_t end = all.find('\n');
        std::string_view line = trim(all.substr(0, end));
        // Moves past the consumed line; a last line without a newline empties the view, which ends
        // the loop.
        all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
        if (line.empty())
            continue;
        // "* Label:" is 8 characters; the trimmed rest becomes the label that the next Title line
        // is paired with.
        if (line.rfind("* Label:", 0) == 0) {
            pending = std::string(trim(line.substr(8)));
        } else if (line.rfind("Title:", 0) == 0 && !pending.empty()) {
            std::string_view title = line.substr(6);
            // The title runs up to the first comma. For example, "Title: Example Update, Version:
            // 2, Recommended: YES," gives the name "Example Update" and severity "high".
            title = trim(title.substr(0, title.find(',')));
            bool recommended = contains(line, "Recommended: YES");
            // The row id is derived from the label through paths::id with the prefix "u".
            rows.push_back({{"id", paths::id("u", pending)},
                            {"name", std::string(title)},
                            {"detail", recommended ? "Recommended by Apple. Usually includes security fixes."
                                                   : "Optional update"},
                            {"sev", recommended ? "high" : "med"},
                            {"how", "Software Update"}});
            // Clearing the label means a second Title line without a new Label line is skipped
            // instead of reusing the old label.
            pending.clear();
        }
    }
    return rows;
}

} // namespace larkspin::Protect::detail
