// The file metadata index on Linux: there is none. No desktop search service on Linux records when an
// app was last opened, so this index answers that it is not available and knows nothing; the app scan
// then treats usage as unreliable and flags no app by it.
#pragma once

#include "platform/services.hpp"

namespace larkspin::platform::linux_os {

class NoMetadataIndex final : public MetadataIndex {
  public:
    bool available() override { return false; }
    std::optional<Usage> usage(const std::string&) override { return std::nullopt; }
};

} // namespace larkspin::platform::linux_os
