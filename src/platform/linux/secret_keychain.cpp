#include "platform/linux/secret_keychain.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkspin::platform::linux_os {

namespace {

using Status = KeychainStore::Status;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct TableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;
using ItemList = std::unique_ptr<GList, ListFree>;

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema out{};
        out.name = SecretServiceKeychain::kSchemaName;
        out.flags = SECRET_SCHEMA_NONE;
        out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        out.attributes[2] = {"description", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return out;
    }();
    return &s;
}

// The attribute table points into the strings it is given; they must outlive it.
TablePtr attributes(const std::string& service, const std::string& account, const std::string* description = nullptr) {
    TablePtr t(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(t.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    if (description)
        g_hash_table_insert(t.get(), const_cast<char*>("description"), const_cast<char*>(description->c_str()));
    return t;
}

// The shared connection to the Secret Service, with an encrypted session for moving secrets. Nothing
// when there is no session bus or no service on it.
ServicePtr connect() {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (error || !service) return nullptr;
    return service;
}

// Our items for (service, account), locked ones included. Nothing when the search itself failed.
std::optional<ItemList> find(SecretService* svc, const std::string& service, const std::string& account) {
    auto attrs = attributes(service, account);
    GError* raw = nullptr;
    // Without SECRET_SEARCH_UNLOCK the search never prompts: locked items come back marked locked.
    ItemList items(secret_service_search_sync(svc, schema(), attrs.get(), SECRET_SEARCH_ALL, nullptr, &raw));
    ErrorPtr error(raw);
    if (error) return std::nullopt;
    return items;
}

// Unlocks the given items or collections. Only called when prompting is allowed: the service may show
// its unlock prompt, and a dismissed prompt or an error leaves them locked.
bool unlock(SecretService* svc, GList* objects) {
    guint wanted = g_list_length(objects);
    GList* unlocked = nullptr;
    GError* raw = nullptr;
    gint count = secret_service_unlock_sync(svc, objects, nullptr, &unlocked, &raw);
    ErrorPtr error(raw);
    ItemList done(unlocked);
    return !error && count >= 0 && static_cast<guint>(count) >= wanted;
}

// Makes every locked item of the list usable. Without prompting, a locked item is a refusal: the user
// is not there to unlock the keyring, and asking would hang an unattended run.
bool ensureUnlocked(SecretService* svc, GList* items, bool allowPrompt) {
    GList* locked = nullptr;
    for (GList* l = items; l; l = l->next)
        if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = g_list_prepend(locked, l->data);
    if (!locked) return true;
    bool ok = allowPrompt && unlock(svc, locked);
    g_list_free(locked);
    return ok;
}

ValuePtr textValue(const std::string& data) {
    return ValuePtr(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
}

} // namespace

KeychainStore::Read SecretServiceKeychain::read(const std::string& service, const std::string& account,
                                                bool allowPrompt) {
    auto svc = connect();
    if (!svc) return {Status::Refused, {}};
    auto items = find(svc.get(), service, account);
    if (!items) return {Status::Refused, {}};
    if (!*items) return {Status::NotFound, {}};

    // The keychain holds one item per (service, account); should another program have added a twin,
    // an unlocked one is read first so that a locked twin does not make the read ask for a password.
    GList* chosen = items->get();
    for (GList* l = items->get(); l; l = l->next)
        if (!secret_item_get_locked(SECRET_ITEM(l->data))) {
            chosen = l;
            break;
        }
    auto* item = SECRET_ITEM(chosen->data);
    GList one{item, nullptr, nullptr};
    if (!ensureUnlocked(svc.get(), &one, allowPrompt)) return {Status::Refused, {}};

    GError* raw = nullptr;
    gboolean loaded = secret_item_load_secret_sync(item, nullptr, &raw);
    ErrorPtr error(raw);
    if (error || !loaded) return {Status::Refused, {}};
    ValuePtr value(secret_item_get_secret(item));
    if (!value) return {Status::Refused, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return {Status::Ok, std::string(bytes ? bytes : "", bytes ? length : 0)};
}

KeychainStore::Status SecretServiceKeychain::add(const std::string& service, const std::string& account,
                                                 const std::string& label, const std::string& description,
                                                 const std::string& data, bool allowPrompt) {
    auto svc = connect();
    if (!svc) return Status::Refused;
    // A second item for the same (service, account) is refused, as a keychain refuses a duplicate:
    // two twins could hold different data and reads would no longer be predictable.
    auto existing = find(svc.get(), service, account);
    if (!existing || *existing) return Status::Refused;

    GError* raw = nullptr;
    // The default collection is the login keyring. Without one there is nowhere that lasts beyond the
    // session to keep the item (the "session" collection is forgotten at log-out), so nothing is added.
    CollectionPtr collection(
        secret_collection_for_alias_sync(svc.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    if (error || !collection) return Status::Refused;
    if (secret_collection_get_locked(collection.get())) {
        if (!allowPrompt) return Status::Refused;
        GList one{collection.get(), nullptr, nullptr};
        if (!unlock(svc.get(), &one)) return Status::Refused;
    }

    auto attrs = attributes(service, account, &description);
    auto value = textValue(data);
    raw = nullptr;
    std::unique_ptr<SecretItem, ObjectUnref> item(secret_item_create_sync(
        collection.get(), schema(), attrs.get(), label.c_str(), value.get(), SECRET_ITEM_CREATE_NONE, nullptr, &raw));
    error.reset(raw);
    if (error || !item) return Status::Refused;
    return Status::Ok;
}

KeychainStore::Status SecretServiceKeychain::update(const std::string& service, const std::string& account,
                                                    const std::string& data, bool allowPrompt) {
    auto svc = connect();
    if (!svc) return Status::Refused;
    auto items = find(svc.get(), service, account);
    if (!items) return Status::Refused;
    if (!*items) return Status::NotFound;
    if (!ensureUnlocked(svc.get(), items->get(), allowPrompt)) return Status::Refused;
    // Twins left by another program all get the new data, so whichever is read next agrees.
    auto value = textValue(data);
    for (GList* l = items->get(); l; l = l->next) {
        GError* raw = nullptr;
        gboolean ok = secret_item_set_secret_sync(SECRET_ITEM(l->data), value.get(), nullptr, &raw);
        ErrorPtr error(raw);
        if (error || !ok) return Status::Refused;
    }
    return Status::Ok;
}

KeychainStore::Status SecretServiceKeychain::remove(const std::string& service, const std::string& account) {
    auto svc = connect();
    if (!svc) return Status::Refused;
    auto items = find(svc.get(), service, account);
    if (!items) return Status::Refused;
    if (!*items) return Status::NotFound;
    if (!ensureUnlocked(svc.get(), items->get(), true)) return Status::Refused;
    for (GList* l = items->get(); l; l = l->next) {
        GError* raw = nullptr;
        gboolean ok = secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &raw);
        ErrorPtr error(raw);
        if (error || !ok) return Status::Refused;
    }
    return Status::Ok;
}

} // namespace larkspin::platform::linux_os
