// A workspace for tests and the harness: remembers what it was asked to open instead of opening it, and
// reports a scripted computer name and accent colour.
#pragma once

#include "base/locked.hpp"
#include "platform/services.hpp"

#include <optional>
#include <string>
#include <vector>

namespace larkspin::platform::fake {

class FakeWorkspace final : public Workspace {
  public:
    FakeWorkspace() = default;

    bool openURL(const std::string& url) override;
    bool openFile(const std::string& path) override;
    bool reveal(const std::string& path) override;
    std::vector<RunningApp> runningApps() override;
    bool launchApp(const std::string& path) override;
    bool askToQuit(int pid) override;
    std::optional<std::string> iconPNG(const std::string& path, int size) override;
    std::optional<std::string> appName(const std::string& bundleId) override;
    std::optional<std::string> accentHex() override;
    std::string computerName() override;

    void setComputerName(std::string name);
    void setAccent(std::optional<std::string> hex);
    // Everything asked for so far, in order: "url:…", "file:…", "reveal:…", "launch:…", "quit:…".
    std::vector<std::string> requests() const;

  private:
    struct State {
        std::string computerName = "Larkspin Test Machine";
        std::optional<std::string> accent;
        std::vector<std::string> requests;
    };
    bool record(std::string what);
    Locked<State> state_;
};

} // namespace larkspin::platform::fake
