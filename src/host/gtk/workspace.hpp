// The desktop's workspace on Linux, through GIO: opening addresses and files with their default
// applications and showing a file in the file manager.
#pragma once

#include "platform/services.hpp"

namespace larkspin::host {

class GioWorkspace final : public platform::Workspace {
  public:
    bool openURL(const std::string& url) override;
    bool openFile(const std::string& path) override;
    bool reveal(const std::string& path) override;
    std::vector<RunningApp> runningApps() override { return {}; }
    bool launchApp(const std::string&) override { return false; }
    bool askToQuit(int) override { return false; }
    std::optional<std::string> iconPNG(const std::string&, int) override { return std::nullopt; }
    std::optional<std::string> appName(const std::string&) override { return std::nullopt; }
    // GTK 3 desktops don't report an accent colour.
    std::optional<std::string> accentHex() override { return std::nullopt; }
    std::string computerName() override;
};

} // namespace larkspin::host
