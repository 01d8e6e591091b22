// The desktop host on Linux: one GTK window holding the web view that shows the page, the menus, the
// page server on the program's own scheme, the network block, and the wiring between the page and the
// bridge. Everything here runs on the main thread.
#pragma once

#include <optional>
#include <string>

namespace larkspin::host {

struct HostOptions {
    std::string resourcesDir;            // where index.html, app.js and app.css were installed
    std::optional<std::string> selfTest; // test-only: a script run in the page once it has loaded
    std::optional<std::string> shotsDir; // test-only: where the self-test's screenshots go
    int selfTestTimeoutSeconds = 120;
};

// Runs the windowed program until it quits; returns the process exit status.
int runWindowed(int argc, char** argv, const HostOptions& options);

} // namespace larkspin::host
