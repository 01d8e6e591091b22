// Signed feed documents: a JSON envelope {"format": 1, "payload": Base64, "signature": Base64} whose
// payload is accepted only when its Ed25519 signature verifies under one of the pinned keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspin::vuln::Signed {

// The verified payload bytes, or none for an envelope that is too large, malformed or signed by no key in
// keys (each the standard Base64 of a 32-byte Ed25519 public key; a key that is not one is skipped).
std::optional<std::vector<std::uint8_t>> payload(std::string_view data, const std::vector<std::string>& keys,
                                                 std::size_t maxBytes);

} // namespace larkspin::vuln::Signed
