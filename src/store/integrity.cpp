#include "store/integrity.hpp"

#include "base/crypto.hpp"
#include "store/store.hpp"
#include "store/vault.hpp"

#include <atomic>
#include <dirent.h>
#include <mutex>
#include <openssl/crypto.h>
#include <sys/stat.h>

namespace larkspin::Integrity {

namespace {

std::atomic<bool> promptsAllowed{true};

// The key is resolved once per process under this lock, which is held while the vault is asked (the
// vault takes its own lock inside; it never calls back here except for allowPrompts, which is atomic).
struct KeyState {
    State state = State::Unknown;
    std::string key; // 32 bytes while Ready
};
std::mutex keyMutex;
KeyState keyState; // guarded by keyMutex

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool hasEntries(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Whether anything sealed under an earlier key may exist. Only then is a stored key worth keeping:
// on a fresh data folder a new key is made, so a key left behind by an earlier install (or planted by
// someone else) is never trusted.
bool sealedDataMayExist() {
    for (const char* name : {"settings.json", "moves.log", "trash.log"})
        if (exists(Store::path(name))) return true;
    return hasEntries(Store::quarantineDir());
}

void resolveLocked(KeyState& s) {
    if (s.state != State::Unknown) return;
    if (Vault::denied()) {
        s.state = State::Unavailable;
        return;
    }
    if (auto stored = Vault::string("hmac")) {
        auto bytes = crypto::unbase64(*stored);
        if (bytes && bytes->size() == 32 && sealedDataMayExist()) {
            s.key.assign(crypto::view(*bytes));
            s.state = State::Ready;
            return;
        }
    }
    auto fresh = crypto::randomBytes(32);
    if (!fresh || !Vault::set(Json{{"hmac", crypto::base64(crypto::view(*fresh))}})) {
        s.state = State::Unavailable;
        return;
    }
    s.key.assign(crypto::view(*fresh));
    s.state = State::Ready;
}

std::optional<crypto::Digest> digest(std::string_view data) {
    std::lock_guard lock(keyMutex);
    resolveLocked(keyState);
    if (keyState.state != State::Ready) return std::nullopt;
    return crypto::hmacSha256(keyState.key, data);
}

} // namespace

void setAllowPrompts(bool allow) { promptsAllowed.store(allow); }
bool allowPrompts() { return promptsAllowed.load(); }

std::optional<std::string> key() {
    std::lock_guard lock(keyMutex);
    resolveLocked(keyState);
    if (keyState.state != State::Ready) return std::nullopt;
    return keyState.key;
}

bool unavailable() {
    std::lock_guard lock(keyMutex);
    resolveLocked(keyState);
    return keyState.state == State::Unavailable;
}

std::optional<std::string> mac(std::string_view data) {
    auto d = digest(data);
    if (!d) return std::nullopt;
    return crypto::hex(*d);
}

bool verify(std::string_view data, std::string_view macText) {
    auto d = digest(data);
    if (!d || macText.size() != 64) return false;
    auto given = crypto::unhex(macText);
    if (!given || given->size() != d->size()) return false;
    return crypto::equalConstantTime(crypto::view(*given),
                                     std::string_view(reinterpret_cast<const char*>(d->data()), d->size()));
}

std::optional<std::string> canonical(const Json& value) { return json::canonical(value); }

std::optional<Json> seal(const Json& value) {
    auto text = canonical(value);
    if (!text) return std::nullopt;
    auto m = mac(*text);
    if (!m) return std::nullopt;
    return Json{{"json", *text}, {"mac", *m}};
}

std::optional<Json> open(const Json& envelope) {
    if (!envelope.is_object()) return std::nullopt;
    auto text = envelope.find("json");
    auto m = envelope.find("mac");
    if (text == envelope.end() || m == envelope.end() || !text->is_string() || !m->is_string())
        return std::nullopt;
    const auto& body = text->get_ref<const std::string&>();
    if (!verify(body, m->get_ref<const std::string&>())) return std::nullopt;
    return json::parse(body);
}

void resetForTesting() {
    std::lock_guard lock(keyMutex);
    if (!keyState.key.empty()) OPENSSL_cleanse(keyState.key.data(), keyState.key.size());
    keyState = KeyState{};
    promptsAllowed.store(true);
}

} // namespace larkspin::Integrity
