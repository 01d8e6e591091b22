// Feeds arbitrary bytes to the Info.plist reader. An app bundle on a connected drive can carry any file
// at that place, so the reader must neither crash nor hand back a name or identifier that is not plain
// text of the allowed length.
#include "base/text.hpp"
#include "platform/mac_bundles.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace larkspin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto info = platform::mac_bundles::parseInfoPlist(input, "Fallback");
    if (info) {
        if (!text::isPlainText(info->bundleId, 255)) std::abort();
        if (info->name.empty() || !text::isPlainText(info->name, 200)) std::abort();
    }
    return 0;
}
