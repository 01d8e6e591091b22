// The desktop's folder picker: the native chooser, single folders only, starting in the home folder.
#pragma once

#include "platform/services.hpp"

namespace larkspin::host {

class GtkFolderPicker final : public platform::FolderPicker {
  public:
    std::optional<std::string> pick(const std::string& prompt) override;
};

} // namespace larkspin::host
