// The program's secrets: one keychain item (service "Larkspin", account "vault-v1") holding a JSON
// object, loaded once and cached.
#pragma once

#include "base/json.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace larkspin::Vault {

std::optional<Json> get(std::string_view key);
std::optional<std::string> string(std::string_view key);
std::optional<double> number(std::string_view key);
// Merges changes (a null value removes its key) and writes the whole object back.
bool set(const Json& changes);
bool denied();
bool createdNow();
void eraseAll();

// Tests only: forget the cached state.
void resetForTesting();

} // namespace larkspin::Vault
