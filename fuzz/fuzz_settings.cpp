// Arbitrary bytes, read as JSON, through the settings schema: whatever comes in, what comes out must be
// a dictionary that can be sealed (it has a canonical form), and sanitizing it again must change nothing.
#include "base/json.hpp"
#include "store/store.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = larkspin::json::parse(text);
    if (!parsed) return 0;
    larkspin::Json clean = larkspin::Store::sanitize(*parsed);
    if (!clean.is_object()) __builtin_trap();
    auto canonical = larkspin::json::canonical(clean);
    if (!canonical) __builtin_trap();
    if (larkspin::Store::sanitize(clean) != clean) __builtin_trap();
    return 0;
}
