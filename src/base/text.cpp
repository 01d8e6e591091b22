/*
 * Text helpers built on utf8proc. A single decoding step walks UTF-8 for the validity check,
 * scalar counting, repair and the plain-text test. fold and baseLetters map whole strings through
 * utf8proc_map, and compareLocalized layers them into a three-stage ordering. The size, age and
 * date texts turn byte counts and system_clock times into short sentences; dates are broken into
 * local-time fields and rendered through one small token pattern that the fixed formats share. The
 * only state is the user's locale, read once on the first comparison.
 */
#include "base/text.hpp"

#include <utf8proc.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <locale>
#include <memory>

namespace larkspin::text {

namespace {

// English abbreviations indexed by tm_mon (0 to 11), so month names never follow the user's
// locale.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Decodes one scalar at `i`; returns its length or 0 when the sequence is invalid.
std::size_t decodeOne(std::string_view s, std::size_t i, utf8proc_int32_t& cp) {
    // utf8proc_iterate reads at most the bytes left from i and returns a negative error for an
    // invalid sequence; that maps to 0, which every caller here treats as invalid.
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::tm localParts(TimePoint date) {
    std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm tm{};
    // localtime_r fills the caller's tm instead of a shared static buffer, so dates can be
    // formatted from several threads at once.
    localtime_r(&t, &tm);
    return tm;
}

std::string twoDigits(int v) {
    char buf[8];
    // %02d pads single digits with a zero: 7 becomes "07".
    std::snprintf(buf, sizeof buf, "%02d", v);
    return buf;
}

} // namespace

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        utf8proc_int32_t cp = 0;
        std::size_t n = decodeOne(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::size_t> scalarCount(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size();) {
        utf8proc_int32_t cp = 0;
        std::size_t n = decodeOne(s, i, cp);
        if (n == 0) return std::nullopt;
        i += n;
        ++count;
    }
    return count;
}

std::string repairUtf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        utf8proc_int32_t cp = 0;
        std::size_t n = decodeOne(s, i, cp);
        // Each byte that starts no valid sequence becomes one replacement, and the scan resumes at
        // the very next byte, so two stray continuation bytes give two U+FFFD.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string fold(std::string_view s) {
    if (s.empty()) return {};
    utf8proc_uint8_t* mapped = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                          static_cast<utf8proc_ssize_t>(s.size()), &mapped,
                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // utf8proc_map fails on invalid UTF-8; the fallback lowers only A to Z byte by byte and copies
    // every other byte unchanged.
    if (n < 0) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // utf8proc allocates the mapped buffer with malloc, so holder releases it with free on every
    // path out of the function.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> holder(mapped, &std::free);
    std::string_view composed(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
    std::string out;
    out.reserve(composed.size());
    for (std::size_t i = 0; i < composed.size();) {
        utf8proc_int32_t cp = 0;
        std::size_t len = decodeOne(composed, i, cp);
        i += len;
        utf8proc_uint8_t buf[4];
        // Each composed scalar is lowered on its own, so an accented capital keeps its accent: "É"
        // becomes "é", where baseLetters would drop the mark.
        auto w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(w));
    }
    return out;
}

namespace {

// The letters of a name without case or accents: compatibility decomposition, marks stripped, case
// folded. Text that is not valid UTF-8 is only folded.
std::string baseLetters(std::string_view s) {
    if (s.empty()) return {};
    utf8proc_uint8_t* mapped = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                          static_cast<utf8proc_ssize_t>(s.size()), &mapped,
                          static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT |
                                                         UTF8PROC_STRIPMARK | UTF8PROC_CASEFOLD));
    // When utf8proc_map fails, the text is invalid UTF-8, so fold's ASCII-only lowering is what
    // comes back, with accents and other bytes kept.
    if (n < 0) return fold(s);
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> holder(mapped, &std::free);
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
}

// The user's locale as the environment names it, read once; the classic locale when it names none that
// this system has.
const std::locale& userLocale() {
    // A function-local static is built once on first use, even when several threads arrive
    // together; std::locale("") throws when the environment names a locale the system lacks.
    static const std::locale locale = [] {
        try {
            return std::locale("");
        } catch (const std::exception&) {
            return std::locale::classic();
        }
    }();
    return locale;
}

// Turns any negative, zero or positive value from collate or string compare into -1, 0 or 1.
int sign(int v) { return (v > 0) - (v < 0); }

} // namespace

int compareLocalized(std::string_view a, std::string_view b) {
    std::string baseA = baseLetters(a), baseB = baseLetters(b);
    const auto& collate = std::use_facet<std::collate<char>>(userLocale());
    int r = collate.compare(baseA.data(), baseA.data() + baseA.size(), baseB.data(), baseB.data() + baseB.size());
    if (r != 0) return sign(r);
    // When the base letters tie, "Éclair" and "eclair" both reduce to "eclair", so the folded
    // forms, which keep the accent, decide. "Eclair" and "eclair" also fold alike, so their raw
    // bytes settle it.
    r = fold(a).compare(fold(b));
    if (r != 0) return sign(r);
    return sign(a.compare(b));
}

bool isPlainText(std::string_view s, std::size_t max) {
    if (s.empty()) return false;
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size();) {
        utf8proc_int32_t cp = 0;
        std::size_t n = decodeOne(s, i, cp);
        if (n == 0) return false;
        // Rejects tab, newline and the other codes below 32, as well as DEL; codes from 128 upward
        // pass.
        if (cp < 32 || cp == 127) return false;
        i += n;
        // Counts scalars, not bytes. With max 40, forty two-byte letters (80 bytes) pass, and a
        // forty-first scalar fails before the rest is read.
        if (++count > max) return false;
    }
    return true;
}

double decimalMB(std::int64_t bytes) {
    // Rounds in units of 100,000 bytes, then divides by ten: 1,234,567 bytes gives 12.34567, which
    // rounds to 12 and becomes 1.2.
    return std::round(static_cast<double>(bytes) / 100'000.0) / 10.0;
}

std::string sizeText(std::int64_t bytes) {
    double m = static_cast<double>(bytes) / 1'000'000.0;
    char buf[64];
    // 1,500,000,000 bytes is 1,500 MB and prints "1.5 GB"; 400,000 bytes is 0.4 MB and is raised
    // to "1 MB".
    if (m >= 1000)
        std::snprintf(buf, sizeof buf, "%.1f GB", m / 1000);
    else
        std::snprintf(buf, sizeof buf, "%.0f MB", m < 1 ? 1.0 : m);
    return buf;
}

std::string ageText(TimePoint date, TimePoint now) {
    // Whole hours divided by 24 truncate, so 47 hours is day 1 and still "recently". A date after
    // now gives a negative count, which also reads "recently".
    auto days = std::chrono::duration_cast<std::chrono::hours>(now - date).count() / 24;
    if (days < 2) return "recently";
    // Years count 360-day blocks and months 30-day blocks: 800 days reads "2 years ago", and 400
    // days "13 months ago".
    if (days > 719) return std::to_string(days / 360) + " years ago";
    if (days > 59) return std::to_string(days / 30) + " months ago";
    return std::to_string(days) + " days ago";
}

std::string formatDate(TimePoint date, std::string_view pattern) {
    std::tm tm = localParts(date);
    std::string out;
    for (std::size_t i = 0; i < pattern.size();) {
        auto starts = [&](std::string_view token) { return pattern.substr(i, token.size()) == token; };
        // Longer tokens are tried first, so "MMM" wins over "MM" and "dd" over "d"; letter case
        // separates month "MM" from minute "mm". Characters outside a token are copied one at a
        // time, so "yyy" prints exactly as written.
        if (starts("yyyy")) {
            out += std::to_string(tm.tm_year + 1900);
            i += 4;
        } else if (starts("MMM")) {
            out += kMonths[tm.tm_mon];
            i += 3;
        } else if (starts("MM")) {
            out += twoDigits(tm.tm_mon + 1);
            i += 2;
        } else if (starts("dd")) {
            out += twoDigits(tm.tm_mday);
            i += 2;
        } else if (starts("d")) {
            out += std::to_string(tm.tm_mday);
            i += 1;
        } else if (starts("HH")) {
            out += twoDigits(tm.tm_hour);
            i += 2;
        } else if (starts("mm")) {
            out += twoDigits(tm.tm_min);
            i += 2;
        } else if (starts("ss")) {
            out += twoDigits(tm.tm_sec);
            i += 2;
        } else {
            out += pattern[i];
            i += 1;
        }
    }
    return out;
}

std::string dateText(TimePoint date) { return formatDate(date, "d MMM yyyy"); }
std::string monthText(TimePoint date) { return formatDate(date, "MMM yyyy"); }
std::string stampText(TimePoint date) { return formatDate(date, "yyyy-MM-dd HH.mm"); }

std::optional<TimePoint> parseDay(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    auto digits = [&](std::size_t from, std::size_t len) -> int {
        int v = 0;
        for (std::size_t k = from; k < from + len; ++k) {
            if (s[k] < '0' || s[k] > '9') return -1;
            v = v * 10 + (s[k] - '0');
        }
        return v;
    };
    int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    if (y < 1970 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    // tm_isdst -1 lets mktime decide whether summer time applies at that local midnight.
    tm.tm_isdst = -1;
    std::time_t t = mktime(&tm);
    // mktime normalises fields that overflow, so a 31st in a 30-day month rolls into the next
    // month; the changed day or month is what rejects it.
    if (t == static_cast<std::time_t>(-1) || tm.tm_mday != d || tm.tm_mon != m - 1) return std::nullopt;
    return std::chrono::system_clock::from_time_t(t);
}

} // namespace larkspin::text
