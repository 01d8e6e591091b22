/*
 * Fakes the metadata index as a locked map from exact path to usage record, plus an availability
 * flag. fromFile reads a fixture of at most 4 MiB and parses it as JSON. fromJson then validates
 * every path and record and converts each date form against the given now. The first problem found
 * ends the load with a message naming it. After construction, tests can change entries and
 * availability with set and setAvailable.
 */
#include "platform/fake/fake_metadata.hpp"

#include "platform/mac_bundles.hpp"

#include <cmath>
#include <ctime>
#include <string_view>
#include <utility>

namespace larkspin::platform::fake {

namespace {

using TimePoint = FakeMetadataIndex::TimePoint;

// 4 << 20 bytes, i.e. 4 MiB, the most readSmallFile may return for a fixture.
constexpr std::size_t kMaxFixtureBytes = 4u << 20;

// Digits at s[from, from + len) as a number; -1 when any of them is not a digit.
int digitsAt(std::string_view s, std::size_t from, std::size_t len) {
    // Callers check the string length first, so every index here is in range; e.g.
    // digitsAt("ab12", 2, 2) is 12.
    int v = 0;
    for (std::size_t k = from; k < from + len; ++k) {
        if (s[k] < '0' || s[k] > '9')
            return -1;
        v = v * 10 + (s[k] - '0');
    }
    return v;
}

// "yyyy-MM-dd" at local midnight, or "yyyy-MM-ddTHH:mm:ssZ" in UTC.
std::optional<TimePoint> parseDate(std::string_view s) {
    // Only the two fixed layouts are accepted, so offsets, fractional seconds and other lengths
    // are refused.
    bool dayOnly = s.size() == 10;
    if (!dayOnly && !(s.size() == 20 && s[10] == 'T' && s[13] == ':' && s[16] == ':' && s[19] == 'Z'))
        return std::nullopt;
    if (s[4] != '-' || s[7] != '-')
        return std::nullopt;
    std::tm tm{};
    int y = digitsAt(s, 0, 4), mo = digitsAt(s, 5, 2), d = digitsAt(s, 8, 2);
    int h = dayOnly ? 0 : digitsAt(s, 11, 2), mi = dayOnly ? 0 : digitsAt(s, 14, 2);
    int sec = dayOnly ? 0 : digitsAt(s, 17, 2);
    // Days up to 31 are allowed for every month here; a day the month lacks is caught after
    // conversion. Years before 1970 are refused.
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 ||
        sec > 59)
        return std::nullopt;
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // -1 lets mktime decide whether daylight saving applies at local midnight.
    tm.tm_isdst = -1;
    // A day-only date is converted as local time; a full timestamp ends in Z and is converted as
    // UTC.
    std::time_t t = dayOnly ? ::mktime(&tm) : ::timegm(&tm);
    // Both normalise an impossible day (30 February) into the next month; such a date is refused.
    if (t == static_cast<std::time_t>(-1) || tm.tm_mday != d || tm.tm_mon != mo - 1)
        return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
}

// A message made of parts, joined without a chain of temporary strings.
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto part : parts)
        out += part;
    return out;
}

std::optional<TimePoint> dateOf(const Json& value, TimePoint now) {
    // A boolean is never taken as a count of seconds.
    if (value.is_number() && !value.is_boolean()) {
        double secs = value.get<double>();
        // NaN, infinite, negative and values above 1e11 seconds are refused.
        if (!std::isfinite(secs) || secs < 0 || secs > 1e11)
            return std::nullopt;
        // The cast to the clock's duration drops any fraction finer than its tick.
        return TimePoint(
            std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(secs)));
    }
    if (value.is_string())
        return parseDate(value.get_ref<const std::string&>());
    // Only an object whose sole key is a numeric daysAgo qualifies; extra keys make it unknown.
    if (value.is_object() && value.size() == 1 && value.contains("daysAgo") && value["daysAgo"].is_number()) {
        double days = value["daysAgo"].get<double>();
        if (!std::isfinite(days) || days < 0 || days > 100'000)
            return std::nullopt;
        // Fractional days are allowed, e.g. {"daysAgo": 1.5} is now minus 129,600 seconds.
        return now -
               std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(days * 86'400));
    }
    return std::nullopt;
}

} // namespace

FakeMetadataIndex::FakeMetadataIndex(std::map<std::string, Usage> table, bool available)
    : state_(State{std::move(table), available}) {}

Result<std::shared_ptr<FakeMetadataIndex>> FakeMetadataIndex::fromJson(const Json& fixture, TimePoint now) {
    using Out = Result<std::shared_ptr<FakeMetadataIndex>>;
    if (!fixture.is_object())
        return Out::failure("The metadata fixture must be a dictionary of paths.");
    std::map<std::string, Usage> table;
    for (const auto& [path, record] : fixture.items()) {
        // An empty key is refused along with any key that does not start with '/'.
        if (path.empty() || path[0] != '/')
            return Out::failure(
                joined({"The metadata fixture names a path that is not absolute: \"", path, "\"."}));
        if (!record.is_object())
            return Out::failure(joined({"The metadata record of ", path, " must be a dictionary."}));
        Usage usage;
        for (const auto& [key, value] : record.items()) {
            if (key == "lastUsed" || key == "dateAdded") {
                auto date = dateOf(value, now);
                if (!date)
                    return Out::failure(
                        joined({"The ", key, " of ", path, " is not a date the fixture knows."}));
                (key == "lastUsed" ? usage.lastUsed : usage.dateAdded) = date;
            } else if (key == "useCount") {
                // Only JSON integers pass, and negative counts are refused.
                if (!value.is_number_integer() || value.get<long long>() < 0)
                    return Out::failure(
                        joined({"The useCount of ", path, " must be a whole number of at least 0."}));
                usage.useCount = value.get<long long>();
            } else {
                // A misspelt key would otherwise silently leave an app "never opened".
                return Out::failure(
                    joined({"The metadata record of ", path, " has an unknown key \"", key, "\"."}));
            }
        }
        table[path] = usage;
    }
    // The index built from a fixture always starts out available.
    return std::make_shared<FakeMetadataIndex>(std::move(table));
}

Result<std::shared_ptr<FakeMetadataIndex>> FakeMetadataIndex::fromFile(const std::string& path,
                                                                       TimePoint now) {
    auto data = mac_bundles::readSmallFile(path, kMaxFixtureBytes);
    if (!data)
        return Result<std::shared_ptr<FakeMetadataIndex>>::failure("The metadata fixture " + path +
                                                                   " could not be read.");
    auto parsed = json::parse(*data);
    if (!parsed)
        return Result<std::shared_ptr<FakeMetadataIndex>>::failure("The metadata fixture " + path +
                                                                   " is not JSON.");
    return fromJson(*parsed, now);
}

bool FakeMetadataIndex::available() {
    return state_.with([](const State& s) { return s.available; });
}

std::optional<MetadataIndex::Usage> FakeMetadataIndex::usage(const std::string& path) {
    // Lookup is by exact string, so "/a" and "/a/" are different entries.
    return state_.with([&](const State& s) -> std::optional<Usage> {
        auto found = s.table.find(path);
        if (found == s.table.end())
            return std::nullopt;
        return found->second;
    });
}

void FakeMetadataIndex::set(const std::string& path, Usage usage) {
    state_.with([&](State& s) { s.table[path] = usage; });
}

void FakeMetadataIndex::setAvailable(bool available) {
    state_.with([&](State& s) { s.available = available; });
}

} // namespace larkspin::platform::fake
