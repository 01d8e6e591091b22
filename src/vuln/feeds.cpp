/*
 * Keeps the deployment a host installs behind a lock, answering with the built-in values until one
 * is installed, and lays a feeds file's text over a given deployment.
 */
#include "vuln/feeds.hpp"

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"

#include <optional>
#include <utility>

namespace larkspin::vuln {

namespace {
// A function-local static, so the lock and its empty value are built on first use.
Locked<std::optional<Deployment>>& installed() {
    static Locked<std::optional<Deployment>> value;
    return value;
}
} // namespace

void installDeployment(Deployment d) {
    installed().with([&](auto& v) { v = std::move(d); });
}

Deployment deployment() {
    // Copies the value out under the lock; the fallback is picked after the lock is released.
    auto current = installed().with([](auto& v) { return v; });
    return current ? *current : builtInDeployment();
}

// d is taken by value, so a failure leaves the caller's deployment untouched, even after earlier
// feeds were applied to this copy.
Result<Deployment> withFeedsFile(Deployment d, std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object())
        return Result<Deployment>::failure("The feeds file is not a JSON object.");
    for (const auto& [name, value] : parsed->items()) {
        Feed* feed = name == "securityList" ? &d.securityList : name == "release" ? &d.release : nullptr;
        if (!feed)
            return Result<Deployment>::failure("The feeds file names an unknown feed: " + name + ".");
        auto url = value.is_object() ? value.find("url") : value.end();
        auto key = value.is_object() ? value.find("key") : value.end();
        if (!value.is_object() || url == value.end() || key == value.end() || !url->is_string() ||
            !key->is_string())
            return Result<Deployment>::failure("The feed " + name + " needs a \"url\" and a \"key\" text.");
        const std::string& address = url->get_ref<const std::string&>();
        if (address.rfind("https://", 0) != 0 || address.size() == 8)
            return Result<Deployment>::failure("The feed " + name + " must have an https address.");
        auto raw = crypto::unbase64(key->get_ref<const std::string&>());
        if (!raw || raw->size() != 32)
            return Result<Deployment>::failure("The key of the feed " + name +
                                               " is not the Base64 of a 32-byte public key.");
        feed->url = address;
        // The key is kept as the text given, not re-encoded.
        feed->keys = {key->get<std::string>()};
    }
    return d;
}

} // namespace larkspin::vuln
