// Cryptography through OpenSSL 3: digests, HMAC, secure random bytes, constant-time comparison, and the
// hexadecimal and Base64 texts they travel as.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspin::crypto {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view data);
std::string sha256Hex(std::string_view data);

// HMAC-SHA-256 of data under key.
Digest hmacSha256(std::string_view key, std::string_view data);

// Bytes from the system's secure random generator; nothing when it fails.
std::optional<Bytes> randomBytes(std::size_t count);

// Constant-time equality; different lengths are simply unequal.
bool equalConstantTime(std::string_view a, std::string_view b);

// Two lower-case hex digits per byte.
std::string hex(const std::uint8_t* data, std::size_t size);
inline std::string hex(const Digest& d) { return hex(d.data(), d.size()); }
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }

// Decodes hex text (either case); nothing when the length is odd or a pair is not hexadecimal.
std::optional<Bytes> unhex(std::string_view text);

// Standard Base64 with padding.
std::string base64(std::string_view data);
// Strict standard Base64 decoding; nothing for malformed text.
std::optional<Bytes> unbase64(std::string_view text);

// Ed25519 signature check of message under a 32-byte public key.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

inline std::string_view view(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

} // namespace larkspin::crypto
