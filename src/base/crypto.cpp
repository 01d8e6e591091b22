/*
 * Wraps OpenSSL calls into small helpers over string views, byte vectors and 32-byte digests.
 * Hashing and HMAC write straight into a Digest, random bytes and the decoders report failure as
 * an empty optional, and hex and Base64 turn bytes into text and back. Ed25519 verification builds
 * a key and a context on each call, and unique_ptr frees both.
 */
#include "base/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace larkspin::crypto {

Digest sha256(std::string_view data) {
    Digest out{};
    unsigned int len = 0;
    // SHA-256 output is 32 bytes, exactly the size of Digest, so out is filled completely.
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::string sha256Hex(std::string_view data) { return hex(sha256(data)); }

Digest hmacSha256(std::string_view key, std::string_view data) {
    Digest out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
    return out;
}

std::optional<Bytes> randomBytes(std::size_t count) {
    Bytes out(count);
    // A zero count succeeds without calling RAND_bytes and yields an empty vector.
    bool ok = count == 0 || RAND_bytes(out.data(), static_cast<int>(count)) == 1;
    // The library keeps a random generator per thread. The one of the approval prompt's thread, which
    // ends only at exit, was left allocated (Debian's OpenSSL 3.0, seen by LeakSanitizer), even when the
    // thread released it as it ended. Random bytes are asked for rarely, so the calling thread's
    // generator is released right away.
    OPENSSL_thread_stop();
    if (!ok) return std::nullopt;
    return out;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Two empty views are equal; returning early keeps CRYPTO_memcmp from being handed their data
    // pointers, which may be null.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex(const std::uint8_t* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The high nibble comes first, so the byte 0x3f becomes "3f".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

std::optional<Bytes> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For example, "A7" gives hi 10 and lo 7, the byte 167.
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string base64(std::string_view data) {
    // Four characters for each started group of three bytes: 5 bytes need 8 characters.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<Bytes> unbase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // An '=' counts only in the last two places, and in the second-to-last only when another
        // '=' follows, so "ab=c" is refused.
        bool pad = c == '=' && i >= text.size() - 2 && (i == text.size() - 1 || text[i + 1] == '=');
        if (!alnum && c != '+' && c != '/' && !pad) return std::nullopt;
    }
    // Empty text decodes to no bytes without calling OpenSSL.
    if (text.empty()) return Bytes{};
    Bytes out(text.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock keeps the bytes that padding stands for; drop them.
    std::size_t padding = 0;
    // For an 8-character text ending in "==", n is 6 and the result keeps 4 bytes.
    if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    // Ed25519 public keys are 32 bytes and signatures 64; other sizes are refused before any key
    // is built.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()),
        &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // Ed25519 takes no separate digest, hence the null digest arguments and the one-shot
    // EVP_DigestVerify.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

} // namespace larkspin::crypto
