// Shared between the two profiles' readers of the security checks; not for other engines.
#pragma once

#include "base/json.hpp"
#include "protect/checks.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace larkspin::Protect::detail {

Sources sources();

// What a reader decided, and the sentence it chose for that state.
struct Reading {
    bool ok = false;
    std::string detail;
};

// A finished row: id, name, ok, detail, unknown false, and the link keys given; fix when not ok and the
// machine has a one-click fix for the id.
Json row(const std::string& id, const std::string& name, const Reading& reading);

// Malware definitions older than this are not up to date (strictly less is).
inline constexpr std::chrono::seconds definitionsFresh{5'184'000};

inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Without spaces, tabs and carriage returns at either end.
std::string_view trim(std::string_view text);

inline Reading pick(bool ok, std::string_view onText, std::string_view offText) {
    return {ok, std::string(ok ? onText : offText)};
}

// The malware definitions' reading: up to date when the file's modification date is known and less
// than sixty days old. staleAdvice ends the sentence for old definitions.
Reading definitionsReading(const std::string& path, const std::string& version, std::string_view staleAdvice);

Json macChecks(const Sources& s);
Json macUpdates(const Sources& s);
std::optional<std::string> macOneClick(std::string_view id);

Json linuxChecks(const Sources& s);
Json linuxUpdates(const Sources& s);
std::optional<std::string> linuxOneClick(const Sources& s, std::string_view id);

// The label of the fix prompt and messages: "the firewall" or "automatic security updates".
std::string fixLabel(std::string_view id);

} // namespace larkspin::Protect::detail
