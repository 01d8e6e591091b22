// The desktop's folder picker: the native chooser, single folders only, starting in the home folder.
#pragma once

#include "platform/services.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace larkspin::host {

class GtkFolderPicker final : public platform::FolderPicker {
  public:
    GtkFolderPicker() = default;
    // Test-only: answers with these paths in turn, without showing the chooser, then as if cancelled.
    // Set only by the program's test flag, so the window tests can aim a scan at a folder.
    explicit GtkFolderPicker(std::vector<std::string> scripted) : scripted_(std::move(scripted)), isScripted_(true) {}

    std::optional<std::string> pick(const std::string& prompt) override;

  private:
    std::mutex lock_;
    std::vector<std::string> scripted_;
    bool isScripted_ = false;
};

} // namespace larkspin::host
