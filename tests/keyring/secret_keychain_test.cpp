// The Secret Service keychain against a real GNOME Keyring. tests/keyring/run.sh starts a private D-Bus
// session with a throw-away keyring; run outside it, every test skips rather than touch the user's own.
#include "base/crypto.hpp"
#include "base/json.hpp"
#include "platform/linux/secret_keychain.hpp"
#include "platform/services.hpp"
#include "store/integrity.hpp"
#include "store/store.hpp"
#include "store/vault.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <ostream>
#include <thread>

namespace larkspin::platform {
// Readable failure messages: "Refused" instead of the enum's bytes.
void PrintTo(KeychainStore::Status status, std::ostream* out) {
    static constexpr const char* names[] = {"Ok", "NotFound", "Refused"};
    *out << names[static_cast<int>(status)];
}
} // namespace larkspin::platform

using namespace larkspin;
using platform::KeychainStore;
using platform::linux_os::SecretServiceKeychain;
using Found = KeychainStore::Status;

namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

const char* keyringPassword() { return std::getenv("LARKSPIN_TEST_KEYRING_PASSWORD"); }

// Runs a keychain call with a time limit. A call that waits for a prompt nobody answers would hang the
// suite; past the limit the test fails and the process ends, since a stuck D-Bus call cannot be undone.
template <class F> auto within(std::chrono::seconds limit, F f) {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (result.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "FAILED: a keychain call did not return within %lld seconds\n",
                     static_cast<long long>(limit.count()));
        std::_Exit(1);
    }
    return result.get();
}
constexpr std::chrono::seconds kPrompt{10};

// Stands in for the desktop's prompter: owns the prompter names the keyring daemon calls to show a
// password dialog, and counts every call it receives. No object is registered, so each call is answered
// with an error and the daemon's prompt ends as dismissed, as when the user presses Cancel.
class PromptWatch {
  public:
    static PromptWatch& get() {
        static PromptWatch watch;
        return watch;
    }
    int calls() const { return calls_.load(); }
    bool ready() const { return ready_; }

  private:
    PromptWatch() {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!address) return;
        GError* error = nullptr;
        conn_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!conn_) {
            g_error_free(error);
            return;
        }
        g_dbus_connection_add_filter(conn_, &PromptWatch::filter, this, nullptr);
        ready_ = own("org.gnome.keyring.SystemPrompter") && own("org.gnome.keyring.PrivatePrompter");
    }

    bool own(const char* name) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, &error);
        if (!reply) {
            g_error_free(error);
            return false;
        }
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        g_variant_unref(reply);
        return code == 1; // primary owner
    }

    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            static_cast<PromptWatch*>(self)->calls_.fetch_add(1);
        return message;
    }

    GDBusConnection* conn_ = nullptr; // kept for the life of the process: it holds the names
    std::atomic<int> calls_{0};
    bool ready_ = false;
};

GDBusConnection* bus() {
    static GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return conn;
}

bool callSecrets(const char* iface, const char* method, GVariant* args, const GVariantType* replyType,
                 GVariant** replyOut = nullptr) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus(), kSecrets, kServicePath, iface, method, args, replyType,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        ADD_FAILURE() << method << ": " << error->message;
        g_error_free(error);
        return false;
    }
    if (replyOut)
        *replyOut = reply;
    else
        g_variant_unref(reply);
    return true;
}

// Locks the login keyring the way a user or a screen lock does; the service does this without a prompt.
bool lockLogin() {
    const char* paths[] = {kLogin};
    return callSecrets("org.freedesktop.Secret.Service", "Lock",
                       g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), G_VARIANT_TYPE("(aoo)"));
}

// Unlocks it again with its password, through the daemon's own interface for callers that know the
// password, since there is no one to answer an unlock prompt here.
bool unlockLogin() {
    GVariant* opened = nullptr;
    if (!callSecrets("org.freedesktop.Secret.Service", "OpenSession",
                     g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), &opened))
        return false;
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    std::string sessionPath = session;
    g_variant_unref(output);
    g_variant_unref(opened);
    const char* pw = keyringPassword();
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", sessionPath.c_str(), g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pw, std::strlen(pw), 1), "text/plain");
    bool ok = callSecrets("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                          g_variant_new("(o@(oayays))", kLogin, secret), nullptr);
    GError* error = nullptr;
    GVariant* closed = g_dbus_connection_call_sync(bus(), kSecrets, sessionPath.c_str(), "org.freedesktop.Secret.Session",
                                                   "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                   &error);
    if (closed) g_variant_unref(closed);
    if (error) g_error_free(error);
    return ok;
}

class Keyring : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!keyringPassword()) GTEST_SKIP() << "run through tests/keyring/run.sh (a private keyring)";
        ASSERT_TRUE(PromptWatch::get().ready()) << "could not stand in for the prompter";
        service = std::string("Larkspin test ") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        if (!keyringPassword()) return;
        // A test that failed half-way must not leave the keyring locked for the next one.
        ASSERT_TRUE(unlockLogin());
    }

    // Our items as another Secret Service client sees them.
    static std::vector<SecretItem*> lookUp(const std::string& service, const std::string& account) {
        GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
        SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
        GList* found = secret_service_search_sync(svc, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, nullptr);
        std::vector<SecretItem*> items;
        for (GList* l = found; l; l = l->next) items.push_back(SECRET_ITEM(l->data));
        g_list_free(found);
        g_hash_table_unref(attrs);
        g_object_unref(svc);
        return items;
    }

    SecretServiceKeychain keychain;
    std::string service;
};

TEST_F(Keyring, MissingItemIsNotFoundAndAddedItemIsFound) {
    EXPECT_EQ(keychain.read(service, "vault-v1", false).status, Found::NotFound);
    const std::string data = R"({"hmac":"AAEC","note":"caf\u00e9 \u2713"})";
    ASSERT_EQ(keychain.add(service, "vault-v1", "Larkspin", "Larkspin secrets", data, false), Found::Ok);
    auto got = keychain.read(service, "vault-v1", false);
    EXPECT_EQ(got.status, Found::Ok);
    EXPECT_EQ(got.data, data);
    // Both attributes must match: the same service with another account is another item.
    EXPECT_EQ(keychain.read(service, "hmac-v1", false).status, Found::NotFound);
    EXPECT_EQ(keychain.read(service + " other", "vault-v1", false).status, Found::NotFound);
}

TEST_F(Keyring, AddUpdateRemoveRoundTrip) {
    ASSERT_EQ(keychain.add(service, "a", "Larkspin", "d", "one", false), Found::Ok);
    EXPECT_EQ(keychain.update(service, "a", "two\nlines", false), Found::Ok);
    EXPECT_EQ(keychain.read(service, "a", false).data, "two\nlines");
    EXPECT_EQ(keychain.remove(service, "a"), Found::Ok);
    EXPECT_EQ(keychain.read(service, "a", false).status, Found::NotFound);
    EXPECT_EQ(keychain.remove(service, "a"), Found::NotFound);
    EXPECT_TRUE(lookUp(service, "a").empty());
}

TEST_F(Keyring, UpdateOfAMissingItemIsNotFoundAndAddsNothing) {
    EXPECT_EQ(keychain.update(service, "missing", "data", false), Found::NotFound);
    EXPECT_EQ(keychain.read(service, "missing", false).status, Found::NotFound);
}

TEST_F(Keyring, SecondAddForTheSameItemIsRefused) {
    ASSERT_EQ(keychain.add(service, "a", "Larkspin", "d", "first", false), Found::Ok);
    EXPECT_EQ(keychain.add(service, "a", "Larkspin", "d", "second", false), Found::Refused);
    EXPECT_EQ(keychain.read(service, "a", false).data, "first");
    EXPECT_EQ(lookUp(service, "a").size(), 1u);
}

TEST_F(Keyring, ItemCarriesSchemaLabelAndDescription) {
    ASSERT_EQ(keychain.add(service, "vault-v1", "Larkspin", "Sealing key and secrets of Larkspin", "{}", false),
              Found::Ok);
    auto items = lookUp(service, "vault-v1");
    ASSERT_EQ(items.size(), 1u);
    gchar* label = secret_item_get_label(items[0]);
    EXPECT_STREQ(label, "Larkspin");
    g_free(label);
    GHashTable* attrs = secret_item_get_attributes(items[0]);
    EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attrs, "xdg:schema")), "com.larkspin.Secret");
    EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attrs, "description")),
                 "Sealing key and secrets of Larkspin");
    g_hash_table_unref(attrs);
    for (auto* item : items) g_object_unref(item);
}

TEST_F(Keyring, LockedKeyringRefusesWithoutPromptingWhenPromptsAreOff) {
    ASSERT_EQ(keychain.add(service, "a", "Larkspin", "d", "kept", false), Found::Ok);
    ASSERT_TRUE(lockLogin());
    int before = PromptWatch::get().calls();

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(within(kPrompt, [&] { return keychain.read(service, "a", false).status; }), Found::Refused);
    EXPECT_EQ(within(kPrompt, [&] { return keychain.update(service, "a", "changed", false); }), Found::Refused);
    EXPECT_EQ(within(kPrompt, [&] { return keychain.add(service, "b", "Larkspin", "d", "new", false); }),
              Found::Refused);
    // A missing item is still "not found" while locked: the search sees locked items without a prompt.
    EXPECT_EQ(within(kPrompt, [&] { return keychain.read(service, "missing", false).status; }), Found::NotFound);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(PromptWatch::get().calls(), before) << "the keyring was asked to show a prompt";

    ASSERT_TRUE(unlockLogin());
    EXPECT_EQ(keychain.read(service, "a", false).data, "kept");
    EXPECT_EQ(keychain.read(service, "b", false).status, Found::NotFound);
}

TEST_F(Keyring, LockedKeyringPromptsWhenAllowedAndADismissedPromptIsARefusal) {
    ASSERT_EQ(keychain.add(service, "a", "Larkspin", "d", "kept", false), Found::Ok);
    ASSERT_TRUE(lockLogin());
    int before = PromptWatch::get().calls();
    EXPECT_EQ(within(kPrompt, [&] { return keychain.read(service, "a", true).status; }), Found::Refused);
    EXPECT_GT(PromptWatch::get().calls(), before) << "an unlock prompt was expected";
    before = PromptWatch::get().calls();
    EXPECT_EQ(within(kPrompt, [&] { return keychain.update(service, "a", "changed", true); }), Found::Refused);
    EXPECT_GT(PromptWatch::get().calls(), before);

    ASSERT_TRUE(unlockLogin());
    EXPECT_EQ(keychain.read(service, "a", true).data, "kept");
}

TEST_F(Keyring, RemovingFromALockedKeyringAsksToUnlockFirst) {
    // The keyring refuses to delete a locked item outright; removal asks the user to unlock, as deleting
    // from a locked keychain does, and a dismissed prompt keeps the item.
    ASSERT_EQ(keychain.add(service, "a", "Larkspin", "d", "kept", false), Found::Ok);
    ASSERT_TRUE(lockLogin());
    int before = PromptWatch::get().calls();
    EXPECT_EQ(within(kPrompt, [&] { return keychain.remove(service, "a"); }), Found::Refused);
    EXPECT_GT(PromptWatch::get().calls(), before);
    ASSERT_TRUE(unlockLogin());
    EXPECT_EQ(keychain.read(service, "a", false).data, "kept");
    EXPECT_EQ(keychain.remove(service, "a"), Found::Ok);
}

// With no Secret Service on the bus nothing can be known about the item: every call is a refusal, never
// "not found", which would make the vault start over with a new sealing key.
TEST(NoSecretService, EveryCallIsRefused) {
    if (!std::getenv("LARKSPIN_TEST_NO_SECRET_SERVICE")) GTEST_SKIP() << "run through tests/keyring/run.sh";
    SecretServiceKeychain keychain;
    for (bool allowPrompt : {false, true}) {
        EXPECT_EQ(within(kPrompt, [&] { return keychain.read("Larkspin", "vault-v1", allowPrompt).status; }),
                  Found::Refused);
        EXPECT_EQ(within(kPrompt, [&] { return keychain.add("Larkspin", "vault-v1", "Larkspin", "d", "{}", allowPrompt); }),
                  Found::Refused);
        EXPECT_EQ(within(kPrompt, [&] { return keychain.update("Larkspin", "vault-v1", "{}", allowPrompt); }),
                  Found::Refused);
    }
    EXPECT_EQ(within(kPrompt, [&] { return keychain.remove("Larkspin", "vault-v1"); }), Found::Refused);
}

// The sealing key end to end: the vault item is created in the real keyring, survives a restart of the
// process (simulated by forgetting every cache), and a locked keyring with prompts off makes sealing
// unavailable instead of asking.
class KeyringIntegrity : public Keyring {
  protected:
    void SetUp() override {
        Keyring::SetUp();
        if (IsSkipped()) return;
        char tmpl[] = "/tmp/larkspin-keyring-home-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        char real[PATH_MAX];
        ASSERT_NE(::realpath(tmpl, real), nullptr);
        home = real;
        platform::Platform p;
        p.places = platform::placesFor(platform::Profile::Mac, home);
        p.services.keychain = std::make_shared<SecretServiceKeychain>();
        platform::install(p);
        restart();
    }
    void TearDown() override {
        if (!home.empty()) {
            unlockLogin();
            Vault::eraseAll();
            restart();
            std::error_code ec;
            std::filesystem::remove_all(home, ec);
        }
        Keyring::TearDown();
    }
    static void restart() {
        Integrity::setAllowPrompts(true);
        Integrity::resetForTesting();
        Vault::resetForTesting();
    }
    std::string home;
};

TEST_F(KeyringIntegrity, SealingKeyLivesInTheKeyringAndSurvivesARestart) {
    auto key = Integrity::key();
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 32u);

    auto stored = keychain.read("Larkspin", "vault-v1", false);
    ASSERT_EQ(stored.status, Found::Ok);
    auto vault = json::parse(stored.data);
    ASSERT_TRUE(vault && vault->is_object());
    EXPECT_EQ((*vault)["hmac"], crypto::base64(*key));

    Json value = {{"b", 2}, {"a", "caf\xC3\xA9"}};
    auto envelope = Integrity::seal(value);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(Integrity::open(*envelope), value);
    Json forged = *envelope;
    forged["json"] = R"({"a":"x","b":2})";
    EXPECT_FALSE(Integrity::open(forged));

    // Sealed settings on disk make the next process keep the stored key.
    ASSERT_TRUE(Store::saveSettings(Json{{"auditKeep", 3}}));
    restart();
    EXPECT_EQ(Integrity::key(), key);
    EXPECT_EQ(Integrity::open(*envelope), value);
    EXPECT_EQ(Store::integer("auditKeep", 12), 3);
    EXPECT_EQ(Store::settingsState(), "ok");
}

TEST_F(KeyringIntegrity, LockedKeyringWithPromptsOffLeavesSealingUnavailable) {
    ASSERT_TRUE(Integrity::key());
    ASSERT_TRUE(Store::saveSettings(Json{{"auditKeep", 3}}));
    restart();
    ASSERT_TRUE(lockLogin());
    int before = PromptWatch::get().calls();
    Integrity::setAllowPrompts(false);
    EXPECT_TRUE(within(kPrompt, [] { return Integrity::unavailable(); }));
    EXPECT_FALSE(Integrity::seal(Json{{"a", 1}}));
    EXPECT_EQ(PromptWatch::get().calls(), before);
}

} // namespace
