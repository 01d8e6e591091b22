// Shared between the two profiles' readers of the security checks; not for other engines.
#pragma once

#include "base/json.hpp"
#include "protect/checks.hpp"

#include <optional>
#include <string>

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

Json macChecks(const Sources& s);
Json macUpdates(const Sources& s);
std::optional<std::string> macOneClick(std::string_view id);

Json linuxChecks(const Sources& s);
Json linuxUpdates(const Sources& s);
std::optional<std::string> linuxOneClick(const Sources& s, std::string_view id);

// The label of the fix prompt and messages: "the firewall" or "automatic security updates".
std::string fixLabel(std::string_view id);

} // namespace larkspin::Protect::detail
