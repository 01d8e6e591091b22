/*
 * Checks a signed feed envelope and returns its payload. The text is size-capped, parsed as a JSON
 * object, and required to carry format 1 plus Base64 payload and signature strings. The decoded
 * payload is returned only once one of the listed keys verifies the signature over it. Any failed
 * step yields none rather than an error.
 */
#include "vuln/signed.hpp"

#include "base/crypto.hpp"
#include "base/json.hpp"

namespace larkspin::vuln::Signed {

std::optional<std::vector<std::uint8_t>> payload(std::string_view data, const std::vector<std::string>& keys,
                                                 std::size_t maxBytes) {
    // The cap is checked before parsing, so an oversized envelope is never handed to the JSON
    // parser.
    if (data.size() > maxBytes)
        return std::nullopt;
    auto parsed = json::parse(data);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const Json& envelope = *parsed;
    // The number 1 exactly: 1.0 or "1" are other formats.
    auto format = envelope.find("format");
    if (format == envelope.end() || !format->is_number_integer() || format->get<long long>() != 1)
        return std::nullopt;
    auto payloadText = envelope.find("payload");
    auto signatureText = envelope.find("signature");
    if (payloadText == envelope.end() || !payloadText->is_string() || signatureText == envelope.end() ||
        !signatureText->is_string())
        return std::nullopt;
    auto bytes = crypto::unbase64(payloadText->get_ref<const std::string&>());
    auto signature = crypto::unbase64(signatureText->get_ref<const std::string&>());
    if (!bytes || !signature)
        return std::nullopt;
    // Keys are tried in order and the first that verifies returns the payload; an empty key list,
    // or one with no key that decodes to 32 bytes, ends in none.
    for (const std::string& keyText : keys) {
        auto key = crypto::unbase64(keyText);
        if (!key || key->size() != 32)
            continue;
        if (crypto::ed25519Verify(crypto::view(*key), crypto::view(*bytes), crypto::view(*signature)))
            return bytes;
    }
    return std::nullopt;
}

} // namespace larkspin::vuln::Signed
