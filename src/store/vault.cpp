#include "store/vault.hpp"

#include "base/crypto.hpp"
#include "platform/services.hpp"
#include "store/integrity.hpp"

#include <mutex>
#include <variant>

namespace larkspin::Vault {

namespace {

constexpr const char* kService = "Larkspin";
constexpr const char* kAccount = "vault-v1";
constexpr const char* kLabel = "Larkspin";
constexpr const char* kDescription = "Keys Larkspin uses to seal its own files";
// The item that held the sealing key before the vault existed; read once to carry the key over.
constexpr const char* kOldService = "Larkspin integrity key";
constexpr const char* kOldAccount = "hmac-v1";

struct NotLoaded {};
struct Denied {};
struct State {
    std::variant<NotLoaded, Denied, Json> cache;
    bool createdNow = false;
};

// Every operation holds this lock for its whole length. The vault never calls Integrity except for
// allowPrompts (an atomic), so the lock order is always Integrity's lock first, then this one.
std::mutex vaultMutex;
State vaultState; // guarded by vaultMutex

std::shared_ptr<platform::KeychainStore> keychain() { return platform::services().keychain; }

// The vault's object, loading it on first use; nothing when the vault is denied.
const Json* loadLocked(State& s) {
    if (auto* loaded = std::get_if<Json>(&s.cache)) return loaded;
    if (std::holds_alternative<Denied>(s.cache)) return nullptr;

    auto store = keychain();
    if (!store) {
        s.cache = Denied{};
        return nullptr;
    }
    bool prompt = Integrity::allowPrompts();
    auto item = store->read(kService, kAccount, prompt);
    if (item.status == platform::KeychainStore::Status::Refused) {
        s.cache = Denied{};
        return nullptr;
    }
    if (item.status == platform::KeychainStore::Status::Ok && !item.data.empty()) {
        auto parsed = json::parse(item.data);
        if (parsed && parsed->is_object())
            s.cache = std::move(*parsed);
        else
            s.cache = Denied{};
        return std::get_if<Json>(&s.cache);
    }

    // No item yet: start from the key an earlier version kept in its own item, if there is one.
    Json initial = Json::object();
    auto old = store->read(kOldService, kOldAccount, prompt);
    if (old.status == platform::KeychainStore::Status::Refused) {
        s.cache = Denied{};
        return nullptr;
    }
    if (old.status == platform::KeychainStore::Status::Ok && old.data.size() == 32)
        initial["hmac"] = crypto::base64(old.data);
    auto text = json::canonical(initial);
    if (!text || store->add(kService, kAccount, kLabel, kDescription, *text, prompt) !=
                     platform::KeychainStore::Status::Ok) {
        s.cache = Denied{};
        return nullptr;
    }
    s.createdNow = true;
    store->remove(kOldService, kOldAccount);
    s.cache = std::move(initial);
    return std::get_if<Json>(&s.cache);
}

template <class Fn> auto withLoaded(Fn&& fn) {
    std::lock_guard lock(vaultMutex);
    return fn(loadLocked(vaultState));
}

} // namespace

std::optional<Json> get(std::string_view key) {
    return withLoaded([&](const Json* object) -> std::optional<Json> {
        if (!object) return std::nullopt;
        auto it = object->find(key);
        if (it == object->end()) return std::nullopt;
        return *it;
    });
}

std::optional<std::string> string(std::string_view key) {
    auto v = get(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<double> number(std::string_view key) {
    auto v = get(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

bool set(const Json& changes) {
    if (!changes.is_object()) return false;
    std::lock_guard lock(vaultMutex);
    const Json* current = loadLocked(vaultState);
    if (!current) return false;
    Json next = *current;
    for (const auto& [k, v] : changes.items()) {
        if (v.is_null())
            next.erase(k);
        else
            next[k] = v;
    }
    auto text = json::canonical(next);
    auto store = keychain();
    if (!text || !store) return false;
    auto status = store->update(kService, kAccount, *text, Integrity::allowPrompts());
    if (status == platform::KeychainStore::Status::NotFound)
        status = store->add(kService, kAccount, kLabel, kDescription, *text, Integrity::allowPrompts());
    if (status != platform::KeychainStore::Status::Ok) return false;
    vaultState.cache = std::move(next);
    return true;
}

bool denied() {
    return withLoaded([](const Json* object) { return object == nullptr; });
}

bool createdNow() {
    std::lock_guard lock(vaultMutex);
    return vaultState.createdNow;
}

void eraseAll() {
    std::lock_guard lock(vaultMutex);
    if (auto store = keychain()) {
        store->remove(kService, kAccount);
        store->remove(kOldService, kOldAccount);
    }
    vaultState.cache = NotLoaded{};
}

void resetForTesting() {
    std::lock_guard lock(vaultMutex);
    vaultState = State{};
}

} // namespace larkspin::Vault
