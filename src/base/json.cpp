#include "base/json.hpp"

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
