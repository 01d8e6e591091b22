// Text helpers shared by every engine: folding for comparisons, the plain-text rule, and the size, age
// and date texts users see.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspin::text {

using TimePoint = std::chrono::system_clock::time_point;

// Canonical composition (NFC), then lower case. Text that is not valid UTF-8 is lower-cased byte-wise
// for ASCII letters only, so folding never fails.
std::string fold(std::string_view s);

// Orders names the way a list shown to a person is ordered: first by their letters with letter case and
// accents set aside ("Éclair" beside "eclair", both before "Fig"), in the order of the user's locale
// (LC_COLLATE; byte order of those letters when the locale is unset or unknown), then by the folded
// names, then by the names' bytes, so that only equal names compare equal. Negative, zero or positive.
int compareLocalized(std::string_view a, std::string_view b);

// Non-empty, at most `max` Unicode scalars, and no control character (below 32, or 127). Invalid UTF-8
// is not plain text.
bool isPlainText(std::string_view s, std::size_t max);

// Number of Unicode scalars in valid UTF-8 text; nothing when the text is not valid UTF-8.
std::optional<std::size_t> scalarCount(std::string_view s);

bool isValidUtf8(std::string_view s);

// Replaces every invalid UTF-8 sequence by U+FFFD so the text can always be shown.
std::string repairUtf8(std::string_view s);

// Decimal megabytes with one decimal: bytes / 1,000,000 rounded to the nearest 0.1.
double decimalMB(std::int64_t bytes);

// "%.1f GB" from 1,000 MB up, otherwise "%.0f MB" of at least 1 MB.
std::string sizeText(std::int64_t bytes);

// "recently" under 2 days; "N years ago" over 719 days (days / 360); "N months ago" over 59 days
// (days / 30); otherwise "N days ago".
std::string ageText(TimePoint date, TimePoint now);

// Local-time dates with English month names: "d MMM yyyy", "MMM yyyy", and the audit stamp
// "yyyy-MM-dd HH.mm".
std::string dateText(TimePoint date);
std::string monthText(TimePoint date);
std::string stampText(TimePoint date);

// Formats a date with a small pattern language: d, dd, MMM, MM, yyyy, HH, mm, ss; other characters are
// copied. Local time, English month names.
std::string formatDate(TimePoint date, std::string_view pattern);

// Reads "yyyy-MM-dd" as local midnight; nothing when it is not a real date.
std::optional<TimePoint> parseDay(std::string_view s);

} // namespace larkspin::text
