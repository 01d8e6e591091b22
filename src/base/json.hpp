// JSON values as the channel and the data files know them. nlohmann::json keeps object keys in a sorted
// map, so every dump is already in key order.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace larkspin {

using Json = nlohmann::json;

namespace json {

// How deeply arrays and objects may nest in any JSON text this program reads (the page's requests, the
// settings, every JSON file on disk). Copying, comparing and writing a value recurse once per level, so a
// value nested tens of thousands deep would overflow the stack; nothing legitimate comes near this.
inline constexpr int maxDepth = 512;

// True when no array or object in the text nests deeper than limit levels (the outermost counts as one).
// Exact for JSON text; for anything else it only says what the brackets outside strings do.
bool nestsWithin(std::string_view text, int limit = maxDepth);

// Parses text; nothing when it is not JSON or nests deeper than maxDepth (never throws).
std::optional<Json> parse(std::string_view text);

// Compact text with sorted keys, or nothing when the value is not an array or object at the top level
// or holds text that is not valid UTF-8. This is the form that gets sealed.
std::optional<std::string> canonical(const Json& value);

// Compact text of any value; nothing when it holds invalid UTF-8.
std::optional<std::string> compact(const Json& value);

// Pretty text (two-space indent, sorted keys) for files people may read; nothing on invalid UTF-8.
std::optional<std::string> pretty(const Json& value);

// What write() does beyond Json::dump().
struct WriteOptions {
    // U+2028 and U+2029 inside strings are written as the escapes \u2028 and \u2029.
    bool escapeLineSeparators = false;
    // A NaN or an infinity makes the whole value unwritable (dump writes null in its place).
    bool finiteOnly = false;
};

// Appends the compact text of value to out, byte for byte as Json::dump() writes it (apart from what
// the options ask for), only several times faster: a large scan result is megabytes of text. False,
// with out as it was before the call, where dump would throw (text that is not valid UTF-8) or an
// option refuses the value.
bool write(const Json& value, std::string& out, WriteOptions options = {});

// Typed reads from a dictionary: the stored value when it has the right type, else the fallback.
std::string str(const Json& dict, std::string_view key, std::string fallback = {});
bool boolean(const Json& dict, std::string_view key, bool fallback = false);
long long integer(const Json& dict, std::string_view key, long long fallback = 0);
double number(const Json& dict, std::string_view key, double fallback = 0);
Json array(const Json& dict, std::string_view key);   // the array, or an empty array
Json object(const Json& dict, std::string_view key);  // the dictionary, or an empty dictionary

} // namespace json
} // namespace larkspin
