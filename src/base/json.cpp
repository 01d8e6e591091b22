#include "base/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace larkspin::json {

bool nestsWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::optional<Json> parse(std::string_view text) {
    // The parser itself keeps its own stack, but the value it built could not be copied or written.
    if (!nestsWithin(text)) return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<std::string> compact(const Json& value) {
    try {
        return value.dump();
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> canonical(const Json& value) {
    if (!value.is_object() && !value.is_array()) return std::nullopt;
    return compact(value);
}

std::optional<std::string> pretty(const Json& value) {
    try {
        return value.dump(2);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

namespace {
const Json* find(const Json& dict, std::string_view key) {
    if (!dict.is_object()) return nullptr;
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &*it;
}
} // namespace

std::string str(const Json& dict, std::string_view key, std::string fallback) {
    const Json* v = find(dict, key);
    return v && v->is_string() ? v->get<std::string>() : fallback;
}

bool boolean(const Json& dict, std::string_view key, bool fallback) {
    const Json* v = find(dict, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

long long integer(const Json& dict, std::string_view key, long long fallback) {
    const Json* v = find(dict, key);
    if (!v || !v->is_number()) return fallback;
    if (v->is_number_float()) {
        double d = v->get<double>();
        // Fractions are cut off; values outside the range of a 64-bit integer fall back.
        if (!(d > -9.2e18 && d < 9.2e18)) return fallback;
        return static_cast<long long>(d);
    }
    if (v->is_number_unsigned()) {
        auto u = v->get<unsigned long long>();
        return u > 9'200'000'000'000'000'000ULL ? fallback : static_cast<long long>(u);
    }
    return v->get<long long>();
}

double number(const Json& dict, std::string_view key, double fallback) {
    const Json* v = find(dict, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}

Json array(const Json& dict, std::string_view key) {
    const Json* v = find(dict, key);
    return v && v->is_array() ? *v : Json::array();
}

Json object(const Json& dict, std::string_view key) {
    const Json* v = find(dict, key);
    return v && v->is_object() ? *v : Json::object();
}

} // namespace larkspin::json

// ---- the fast writer ----

namespace larkspin::json {

namespace {

// Bytes a string's text cannot copy as they are: controls, the quote and the backslash are escaped,
// and every non-ASCII byte starts a sequence that is checked as UTF-8.
constexpr std::array<bool, 256> kNeedsCare = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
    return table;
}();

// The length of the well-formed UTF-8 sequence at p (at most n bytes), or 0 when it is not one:
// overlong forms, surrogates and code points above U+10FFFF are refused, as dump refuses them.
std::size_t sequenceLength(const unsigned char* p, std::size_t n) {
    auto tail = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
    const unsigned char c = p[0];
    if (c >= 0xC2 && c <= 0xDF)
        return tail(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 2)
            return 0;
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi && tail(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 2)
            return 0;
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

class Writer {
  public:
    Writer(std::string& out, WriteOptions options) : out_(out), options_(options) {}

    bool value(const Json& v) {
        switch (v.type()) {
        case Json::value_t::object: {
            const auto& object = v.get_ref<const Json::object_t&>();
            out_ += '{';
            bool first = true;
            for (const auto& [key, item] : object) {
                if (!first)
                    out_ += ',';
                first = false;
                if (!string(key))
                    return false;
                out_ += ':';
                if (!value(item))
                    return false;
            }
            out_ += '}';
            return true;
        }
        case Json::value_t::array: {
            const auto& array = v.get_ref<const Json::array_t&>();
            out_ += '[';
            bool first = true;
            for (const auto& item : array) {
                if (!first)
                    out_ += ',';
                first = false;
                if (!value(item))
                    return false;
            }
            out_ += ']';
            return true;
        }
        case Json::value_t::string:
            return string(v.get_ref<const std::string&>());
        case Json::value_t::boolean:
            out_ += v.get<bool>() ? "true" : "false";
            return true;
        case Json::value_t::number_integer:
            return integer(v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return integer(v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return number(v.get<double>());
        case Json::value_t::null:
            out_ += "null";
            return true;
        default:
            // Binary values and the parser's discarded marker never travel; dump's own text for them.
            out_ += v.dump();
            return true;
        }
    }

  private:
    template <typename Int> bool integer(Int i) {
        char buffer[24];
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, i);
        out_.append(buffer, end);
        return error == std::errc();
    }

    bool number(double d) {
        if (!std::isfinite(d)) {
            if (options_.finiteOnly)
                return false;
            out_ += "null";
            return true;
        }
        // The routine dump itself formats numbers with, so every number reads exactly as before.
        char buffer[64];
        char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, d);
        out_.append(buffer, end);
        return true;
    }

    bool string(const std::string& s) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const std::size_t n = s.size();
        out_ += '"';
        std::size_t from = 0, i = 0;
        while (i < n) {
            const unsigned char c = p[i];
            if (!kNeedsCare[c]) {
                ++i;
                continue;
            }
            out_.append(s, from, i - from);
            if (c < 0x80) {
                escape(c);
                ++i;
            } else {
                std::size_t length = sequenceLength(p + i, n - i);
                if (length == 0)
                    return false;
                if (options_.escapeLineSeparators && length == 3 && c == 0xE2 && p[i + 1] == 0x80 &&
                    (p[i + 2] == 0xA8 || p[i + 2] == 0xA9))
                    out_ += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
                else
                    out_.append(s, i, length);
                i += length;
            }
            from = i;
        }
        out_.append(s, from, n - from);
        out_ += '"';
        return true;
    }

    void escape(unsigned char c) {
        switch (c) {
        case '\b':
            out_ += "\\b";
            return;
        case '\t':
            out_ += "\\t";
            return;
        case '\n':
            out_ += "\\n";
            return;
        case '\f':
            out_ += "\\f";
            return;
        case '\r':
            out_ += "\\r";
            return;
        case '"':
            out_ += "\\\"";
            return;
        case '\\':
            out_ += "\\\\";
            return;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char text[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out_.append(text, sizeof text);
        }
        }
    }

    std::string& out_;
    WriteOptions options_;
};

// A bound on the length of value's text, leaving out escapes (rare; the string grows for them). Asking
// for the room once saves copying a text of megabytes each time it outgrows its buffer, and the memory
// of each of those buffers being set up page by page as it is first written.
std::size_t roughLength(const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        std::size_t n = 2;
        for (const auto& [key, item] : value.get_ref<const Json::object_t&>())
            n += key.size() + 4 + roughLength(item);
        return n;
    }
    case Json::value_t::array: {
        std::size_t n = 2;
        for (const auto& item : value.get_ref<const Json::array_t&>())
            n += 1 + roughLength(item);
        return n;
    }
    case Json::value_t::string:
        return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::number_float:
        return 25;
    default:
        return 20;
    }
}

} // namespace

bool write(const Json& value, std::string& out, WriteOptions options) {
    const std::size_t before = out.size();
    out.reserve(before + roughLength(value));
    if (Writer(out, options).value(value))
        return true;
    out.resize(before);
    return false;
}

} // namespace larkspin::json
