/*
 * Workspace double that logs each open, reveal, launch and quit request as a prefixed string and
 * reports success. Computer name and accent come from State, which the setters change. Running
 * apps and icons are always empty, and app names come from the bundle lookup only under the Mac
 * profile.
 */
#include "platform/fake/fake_workspace.hpp"

#include "platform/mac_bundles.hpp"

namespace larkspin::platform::fake {

// Always returns true, so every caller that records a request reports success whatever was asked.
bool FakeWorkspace::record(std::string what) {
    state_.with([&](State& s) { s.requests.push_back(std::move(what)); });
    return true;
}

bool FakeWorkspace::openURL(const std::string& url) { return record("url:" + url); }
bool FakeWorkspace::openFile(const std::string& path) { return record("file:" + path); }
bool FakeWorkspace::reveal(const std::string& path) { return record("reveal:" + path); }
std::vector<Workspace::RunningApp> FakeWorkspace::runningApps() { return {}; }
bool FakeWorkspace::launchApp(const std::string& path) { return record("launch:" + path); }
// The pid is written in decimal: askToQuit(42) records "quit:42".
bool FakeWorkspace::askToQuit(int pid) { return record("quit:" + std::to_string(pid)); }
std::optional<std::string> FakeWorkspace::iconPNG(const std::string&, int) { return std::nullopt; }
// The mac profile names apps from the Info.plist files of the bundles in its app folders, as a Mac
// does; the linux profile has no bundle identifiers to name apps by.
std::optional<std::string> FakeWorkspace::appName(const std::string& bundleId) {
    if (platform::places().profile != Profile::Mac)
        return std::nullopt;
    return mac_bundles::appName(bundleId);
}

std::optional<std::string> FakeWorkspace::accentHex() {
    // nullopt until setAccent supplies a value, because accent starts empty.
    return state_.with([](const State& s) { return s.accent; });
}

std::string FakeWorkspace::computerName() {
    return state_.with([](const State& s) { return s.computerName; });
}

void FakeWorkspace::setComputerName(std::string name) {
    state_.with([&](State& s) { s.computerName = std::move(name); });
}

void FakeWorkspace::setAccent(std::optional<std::string> hex) {
    state_.with([&](State& s) { s.accent = std::move(hex); });
}

std::vector<std::string> FakeWorkspace::requests() const {
    return state_.with([](const State& s) { return s.requests; });
}

} // namespace larkspin::platform::fake
