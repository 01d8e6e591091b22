// The settings schema: sanitize builds a new dictionary from scratch and copies only what passes these
// rules; everything else is dropped without a word. It runs on every save and on every read, so a
// settings file edited by hand (and sealed by someone holding the key) still can't carry anything the
// rest of the program does not expect.
#include "base/paths.hpp"
#include "base/server_address.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace larkspin::Store {

namespace {

using namespace std::string_view_literals;

// Keys with rules of their own; the free-key rule never sees them.
constexpr std::array kSpecialKeys = {
    "excl"sv,         "ignoreApps"sv,      "boostNever"sv,   "auto"sv,       "auditFolder"sv,
    "remList"sv,      "adminMemory"sv,     "preTick"sv,      "removeTo"sv,   "dupKeep"sv,
    "afterRuns"sv,    "depth"sv,           "auditFormat"sv,  "olderThan"sv,  "dupMin"sv,
    "unusedMonths"sv, "installersOlder"sv, "lowDisk"sv,      "auditKeep"sv,  "tmLimit"sv,
    "updateCheck"sv,  "updateSkip"sv,      "speedServers"sv, "mbFreeUnit"sv, "scanDrives"sv,
};

// Switch names copied when they hold a boolean. They are not in kSpecialKeys, so the free-key pass
// has already seen them, and the boolean pass then writes the same boolean again.
constexpr std::array kBooleanKeys = {
    "openAtLogin"sv, "menuBar"sv,    "greetings"sv, "highAlert"sv, "touchId"sv,      "activityLog"sv,
    "weekly"sv,      "quietHours"sv, "noIcloud"sv,  "audit"sv,     "moveOfferOff"sv, "netSpeed"sv,
    "netLists"sv,    "fda"sv,        "mbFree"sv,    "mbCpu"sv,     "mbMem"sv,        "mbSwap"sv,
    "mbUptime"sv,    "mbLogin"sv,    "mbGained"sv,
};

// Pins the table sizes at compile time, so adding or removing a name fails to build until this
// count is changed too.
static_assert(kSpecialKeys.size() == 25 && kBooleanKeys.size() == 21);

// Inclusive bounds used by clamped: a value outside them is moved to the nearest bound rather than
// dropped.
struct IntegerRule {
    std::string_view key;
    long long low, high;
};
// For example, olderThan 5000 is stored as 3650, and unusedMonths 0 is stored as 1.
constexpr std::array kIntegerRules = {
    IntegerRule{"olderThan", 0, 3650},   IntegerRule{"dupMin", 0, 100000},
    IntegerRule{"unusedMonths", 1, 120}, IntegerRule{"installersOlder", 0, 3650},
    IntegerRule{"lowDisk", 0, 10000},    IntegerRule{"auditKeep", 1, 120},
    IntegerRule{"tmLimit", 1, 90},
};

struct ChoiceRule {
    std::string_view key;
    std::vector<std::string_view> allowed;
};
// Built once on the first call and shared afterwards. A value must equal one listed string
// exactly, case included, or the key is left out.
const std::vector<ChoiceRule>& choiceRules() {
    static const std::vector<ChoiceRule> rules = {
        {"preTick", {"safe", "all", "none"}},
        {"removeTo", {"trash"}},
        {"dupKeep", {"outside", "oldest", "newest"}},
        {"adminMemory", {"ask", "5min", "quit"}},
        {"afterRuns", {"notify", "silent"}},
        {"depth", {"full", "quick"}},
        {"auditFormat", {"text", "csv"}},
        {"updateCheck", {"off", "open", "login", "daily", "weekly"}},
        {"mbFreeUnit", {"gb", "pct"}},
    };
    return rules;
}

constexpr std::array kListKeys = {"excl"sv, "ignoreApps"sv, "boostNever"sv};
// kListMax and kDrivesMax count kept entries: extra valid entries beyond them are dropped.
constexpr std::size_t kListMax = 500;
constexpr std::size_t kDrivesMax = 20;
// These limit how many input elements are looked at, not how many are kept, so invalid entries
// still use up the budget.
constexpr std::size_t kServersExamined = 10;
constexpr std::size_t kTasksExamined = 40;
// A task with no when or how falls back to off and run in taskList before being checked against
// these lists.
constexpr std::array kTaskWhen = {"off"sv, "daily"sv, "weekly"sv, "login"sv, "shutdown"sv, "lowspace"sv};
constexpr std::array kTaskHow = {"run"sv, "remind"sv};

// A linear search that works for std::array and std::vector of string_view alike.
template <class List> bool contains(const List& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 1 to 30 ASCII letters.
bool isFreeKey(std::string_view key) {
    // Length is counted in bytes, so names of more than 30 letters, or names with a digit, an
    // underscore or a non-ASCII letter, are rejected.
    if (key.empty() || key.size() > 30) return false;
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// Two to four numeric parts joined by dots: "1.2", "10.4.1.7".
bool isVersion(std::string_view s) {
    // For "1.2.3", the parts "1", "2" and "3" are all digits, giving a count of 3, so it is
    // accepted. "1..2" and a leading or trailing dot produce an empty part and fail, and "7" has
    // only one part.
    std::size_t parts = 0;
    for (std::size_t start = 0;;) {
        std::size_t dot = s.find('.', start);
        std::string_view part =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || !std::all_of(part.begin(), part.end(), isDigit)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts >= 2 && parts <= 4;
}

// A volume UUID: 8-4-4-4-12 hexadecimal digits.
bool isVolumeUuid(std::string_view s) {
    // Dashes must sit at offsets 8, 13, 18 and 23; every other position must hold one hex digit of
    // either case.
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !isHexDigit(s[i])) return false;
    }
    return true;
}

// The pointer points into dict and is null when the key is missing or not a string.
const std::string* stringAt(const Json& dict, std::string_view key) {
    auto it = dict.find(key);
    if (it == dict.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// A number brought into [low, high]; fractions are cut off. Booleans are not numbers.
std::optional<long long> clamped(const Json& v, long long low, long long high) {
    // Signed integers are clamped directly. Unsigned ones are compared with high before
    // conversion, so a value above LLONG_MAX maps to high instead of turning negative.
    if (v.is_number_integer() && !v.is_number_unsigned()) return std::clamp(v.get<long long>(), low, high);
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        return u > static_cast<unsigned long long>(high) ? high : std::max(static_cast<long long>(u), low);
    }
    // NaN drops the key and infinities land on a bound. Other values are cut toward zero: 12.9
    // gives 12, and with low 1 the value 0.5 gives 1.
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d)) return std::nullopt;
        if (d <= static_cast<double>(low)) return low;
        if (d >= static_cast<double>(high)) return high;
        return static_cast<long long>(d);
    }
    return std::nullopt;
}

// Keeps input order and stops once 500 entries are kept. It skips non-strings and any text that
// paths::isPlainText rejects for maxLength.
Json plainTextList(const Json& value, std::size_t maxLength) {
    Json out = Json::array();
    for (const auto& element : value) {
        if (out.size() >= kListMax) break;
        if (element.is_string() && paths::isPlainText(element.get_ref<const std::string&>(), maxLength))
            out.push_back(element);
    }
    return out;
}

// Each kept entry is rebuilt from exactly id, name and url, so extra fields in the input never
// reach the output.
Json speedServerList(const Json& value) {
    Json out = Json::array();
    for (std::size_t i = 0; i < value.size() && i < kServersExamined; ++i) {
        const Json& entry = value[i];
        if (!entry.is_object()) continue;
        const std::string* id = stringAt(entry, "id");
        const std::string* name = stringAt(entry, "name");
        const std::string* url = stringAt(entry, "url");
        if (!id || !name || !url || !checkServerEntry(*id, *name, *url)) continue;
        out.push_back(Json{{"id", *id}, {"name", *name}, {"url", *url}});
    }
    return out;
}

Json driveList(const Json& value) {
    Json out = Json::array();
    for (const auto& element : value) {
        if (out.size() >= kDrivesMax) break;
        if (element.is_string() && isVolumeUuid(element.get_ref<const std::string&>()))
            out.push_back(element);
    }
    return out;
}

std::optional<std::string> taskName(std::string_view id) {
    for (const auto& [known, name] : knownTasks())
        if (known == id) return name;
    return std::nullopt;
}

// A task is dropped unless its id appears in knownTasks. The name comes from that table, not from
// the input, and charger is true only for a literal true. Repeated ids are all kept.
Json taskList(const Json& value) {
    Json out = Json::array();
    for (std::size_t i = 0; i < value.size() && i < kTasksExamined; ++i) {
        const Json& task = value[i];
        if (!task.is_object()) continue;
        const std::string* id = stringAt(task, "id");
        auto name = id ? taskName(*id) : std::nullopt;
        if (!name) continue;
        const std::string* whenText = stringAt(task, "when");
        const std::string* howText = stringAt(task, "how");
        std::string when = whenText ? *whenText : "off";
        std::string how = howText ? *howText : "run";
        if (!contains(kTaskWhen, when) || !contains(kTaskHow, how)) continue;
        auto charger = task.find("charger");
        bool onCharger = charger != task.end() && charger->is_boolean() && charger->get<bool>();
        out.push_back(
            Json{{"id", *id}, {"name", *name}, {"when", when}, {"how", how}, {"charger", onCharger}});
    }
    return out;
}

} // namespace

// A non-object input yields an empty object. Special keys are excluded from the free-key pass, so
// each of them is decided by its own rule alone.
Json sanitize(const Json& input) {
    Json out = Json::object();
    if (!input.is_object()) return out;

    // Free keys: short letter-only names holding a boolean, a number or a short plain text.
    for (const auto& [key, value] : input.items()) {
        // Numbers are copied with no range check, since free keys have no rule of their own.
        if (contains(kSpecialKeys, key) || !isFreeKey(key)) continue;
        if (value.is_boolean() || value.is_number() ||
            (value.is_string() && paths::isPlainText(value.get_ref<const std::string&>(), 40)))
            out[key] = value;
    }

    // The switches: a boolean is always kept as that boolean.
    for (std::string_view key : kBooleanKeys) {
        auto it = input.find(key);
        if (it != input.end() && it->is_boolean()) out[std::string(key)] = it->get<bool>();
    }

    for (const auto& rule : kIntegerRules) {
        auto it = input.find(rule.key);
        if (it == input.end()) continue;
        if (auto v = clamped(*it, rule.low, rule.high)) out[std::string(rule.key)] = *v;
    }

    for (const auto& rule : choiceRules()) {
        const std::string* v = stringAt(input, rule.key);
        if (v && contains(rule.allowed, *v)) out[std::string(rule.key)] = *v;
    }

    // The limit passed to paths::isPlainText is 500 for auditFolder and 200 for remList. A value
    // that fails the check is dropped, not shortened.
    if (const std::string* v = stringAt(input, "auditFolder"); v && paths::isPlainText(*v, 500))
        out["auditFolder"] = *v;
    if (const std::string* v = stringAt(input, "remList"); v && paths::isPlainText(*v, 200))
        out["remList"] = *v;
    if (const std::string* v = stringAt(input, "updateSkip"); v && isVersion(*v)) out["updateSkip"] = *v;

    // An array with no valid entry still stores an empty array. A value that is not an array
    // leaves the key out.
    if (auto it = input.find("speedServers"); it != input.end() && it->is_array())
        out["speedServers"] = speedServerList(*it);

    if (auto it = input.find("scanDrives"); it != input.end() && it->is_array())
        out["scanDrives"] = driveList(*it);

    for (std::string_view key : kListKeys) {
        auto it = input.find(key);
        if (it != input.end() && it->is_array()) out[std::string(key)] = plainTextList(*it, 500);
    }

    // auto is replaced by the filtered task list.
    if (auto it = input.find("auto"); it != input.end() && it->is_array()) out["auto"] = taskList(*it);

    return out;
}

} // namespace larkspin::Store
