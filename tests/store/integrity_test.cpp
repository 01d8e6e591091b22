/*
 * Tests the integrity key and the keychain vault that holds it. Integrity makes HMAC-SHA256 macs
 * and sealed JSON envelopes with a 32-byte key kept in base64 under "hmac" in one JSON vault item.
 * Vault caches that item for the process, merges updates into it, and carries a key over from an
 * older separate keychain item. A stored key is reused only when files that may hold sealed data
 * exist; otherwise a new key replaces it. The tests reach the fake keychain directly to stage and
 * inspect items, and call restartProcess between steps to check what survives a new launch.
 */
#include "base/crypto.hpp"
#include "store/integrity.hpp"
#include "store/store.hpp"
#include "store/temp_home.hpp"
#include "store/vault.hpp"

#include <fstream>
#include <thread>

using namespace larkspin;

namespace {

// The first pair names the current vault item and the second the older item that held only the
// key.
constexpr const char* kService = "Larkspin";
constexpr const char* kAccount = "vault-v1";
constexpr const char* kOldService = "Larkspin integrity key";
constexpr const char* kOldAccount = "hmac-v1";

// Gives a std::string so that random keys compare directly with what Integrity::key returns.
std::string bytesOf(const crypto::Bytes& b) { return std::string(crypto::view(b)); }

} // namespace

class Integrity_ : public fixtures::TempHome {
  protected:
    // The vault item as it is in the keychain now.
    Json vaultItem() {
        // Returns null when the item cannot be read, and the marker string "unparsable" when it
        // holds something other than JSON, so a test can tell a missing vault from a corrupt one.
        auto item = keychain->read(kService, kAccount, true);
        if (item.status != platform::KeychainStore::Status::Ok) return nullptr;
        return json::parse(item.data).value_or(Json("unparsable"));
    }
    void putVault(const Json& object) {
        // Writes the canonical form, which is the form Vault itself writes (see
        // SetMergesRemovesAndPersists).
        ASSERT_EQ(keychain->add(kService, kAccount, "Larkspin", "", *json::canonical(object), true),
                  platform::KeychainStore::Status::Ok);
    }
    void putOldKey(const std::string& key) {
        ASSERT_EQ(keychain->add(kOldService, kOldAccount, "", "", key, true),
                  platform::KeychainStore::Status::Ok);
    }
    void touch(const std::string& name) {
        // The data folder is created first so the file can be opened. Only the file's existence
        // matters, not its content.
        Store::ensure();
        std::ofstream(Store::path(name)) << "x";
    }
    // Dereferences the optional without a check; a failed random draw would end the test.
    std::string randomKey() { return bytesOf(*crypto::randomBytes(32)); }
};

using IntegrityKey = Integrity_;
using IntegritySeal = Integrity_;
using Vault_ = Integrity_;
using VaultStore = Vault_;

// No file that could hold sealed data exists, so the old key is not reused even though it is
// present.
TEST_F(IntegrityKey, FirstLaunchMakesANewKeyEvenWhenAnOldOneExists) {
    std::string old = randomKey();
    putOldKey(old);
    auto key = Integrity::key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_NE(*key, old);
    EXPECT_EQ(vaultItem(), (Json{{"hmac", crypto::base64(*key)}}));
    EXPECT_TRUE(Vault::createdNow());
    // The old item was carried into the vault and then removed.
    EXPECT_EQ(keychain->read(kOldService, kOldAccount, true).status,
              platform::KeychainStore::Status::NotFound);
}

// Each of these names alone, including one entry inside Quarantine, is enough to keep the old key.
TEST_F(IntegrityKey, StoredKeyIsKeptOnlyWhenSealedDataMayExist) {
    for (const char* name : {"settings.json", "moves.log", "trash.log", "Quarantine/box-1"}) {
        std::string old = randomKey();
        putOldKey(old);
        // The Quarantine folder must exist before touch can create box-1 inside it.
        Store::ensure(Store::quarantineDir());
        touch(name);
        auto key = Integrity::key();
        ASSERT_TRUE(key) << name;
        EXPECT_EQ(*key, old) << name;

        // Start over: a clean keychain and data folder.
        Vault::eraseAll();
        std::filesystem::remove_all(Store::dir());
        restartProcess();
    }
}

// Neither an empty Quarantine folder nor unrelated names count as sealed data.
TEST_F(IntegrityKey, EmptyQuarantineFolderOrOtherFilesDoNotKeepTheKey) {
    std::string stored = randomKey();
    putVault(Json{{"hmac", crypto::base64(stored)}, {"other", "kept"}});
    Store::ensure(Store::quarantineDir());
    touch("activity.log");
    touch("trash.log.old");
    auto key = Integrity::key();
    ASSERT_TRUE(key);
    EXPECT_NE(*key, stored);
    // The new key replaced the old one; the vault's other keys are left alone.
    EXPECT_EQ(vaultItem(), (Json{{"hmac", crypto::base64(*key)}, {"other", "kept"}}));
}

TEST_F(IntegrityKey, StoredKeyOfTheWrongShapeIsReplaced) {
    touch("settings.json");
    // The three wrong shapes are 16 bytes instead of 32, text that is not base64, and a number.
    // settings.json exists, so each replacement is caused by the shape and not by a lack of sealed
    // data.
    for (const Json& stored : {Json(crypto::base64(std::string(16, 'k'))), Json("not base64!"), Json(12)}) {
        putVault(Json{{"hmac", stored}});
        auto key = Integrity::key();
        ASSERT_TRUE(key) << stored.dump();
        EXPECT_EQ(key->size(), 32u);
        EXPECT_EQ(vaultItem(), (Json{{"hmac", crypto::base64(*key)}})) << stored.dump();
        Vault::eraseAll();
        restartProcess();
    }
}

TEST_F(IntegrityKey, KeySurvivesARestartOnceSomethingIsSealed) {
    // Saving settings leaves settings.json on disk, which is what lets the key survive the restart
    // below.
    ASSERT_TRUE(Store::saveSettings(Json{{"theme", "dark"}}));
    auto first = Integrity::key();
    restartProcess();
    EXPECT_EQ(Integrity::key(), first);
    EXPECT_FALSE(Vault::createdNow());
    // The saved setting still reads back after the restart.
    EXPECT_EQ(Store::string("theme", "auto"), "dark");
}

TEST_F(IntegrityKey, RefusingKeychainMakesTheKeyUnavailable) {
    keychain->setRefusing(true);
    EXPECT_TRUE(Integrity::unavailable());
    EXPECT_FALSE(Integrity::key());
    EXPECT_FALSE(Integrity::mac("data"));
    EXPECT_FALSE(Integrity::seal(Json::object()));
    // Vault reports the refusal as denied, and every call that needs the key fails.
    EXPECT_TRUE(Vault::denied());
    // Resolved once per process: the keychain coming back does not change the answer.
    keychain->setRefusing(false);
    EXPECT_TRUE(Integrity::unavailable());
}

// With the keychain locked and prompts turned off, the key is unavailable, no prompt is shown, and
// verify returns false instead of accepting the data.
TEST_F(IntegrityKey, LockedKeychainWithoutPromptsShowsNoDialog) {
    keychain->setLocked(true);
    Integrity::setAllowPrompts(false);
    EXPECT_TRUE(Integrity::unavailable());
    EXPECT_EQ(keychain->promptsShown(), 0);
    EXPECT_FALSE(Integrity::verify("data", std::string(64, '0')));
}

// With prompts allowed, the fake keychain shows a prompt and the key becomes available.
TEST_F(IntegrityKey, LockedKeychainWithPromptsAsksToUnlock) {
    keychain->setLocked(true);
    EXPECT_FALSE(Integrity::unavailable());
    EXPECT_GT(keychain->promptsShown(), 0);
}

// An item that is not JSON makes the key unavailable and is left exactly as it was, not replaced
// by a fresh vault.
TEST_F(IntegrityKey, CorruptVaultIsNotOverwritten) {
    ASSERT_EQ(keychain->add(kService, kAccount, "Larkspin", "", "{not json", true),
              platform::KeychainStore::Status::Ok);
    EXPECT_TRUE(Integrity::unavailable());
    EXPECT_EQ(keychain->read(kService, kAccount, true).data, "{not json");
}

TEST_F(IntegrityKey, ThreadsShareOneKey) {
    std::vector<std::optional<std::string>> keys(8);
    std::vector<std::thread> threads;
    // Eight threads ask for the key at first use at the same time.
    for (auto& k : keys) threads.emplace_back([&k] { k = Integrity::key(); });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(keys[0]);
    // All threads see the same key, so only one key was made and stored.
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
}

// The mac is the hex of HMAC-SHA256 over the raw 32 stored bytes, not over their base64 text.
// moves.log keeps the stored key from being replaced.
TEST_F(IntegritySeal, MacIsTheHmacOfTheStoredKey) {
    std::string stored = randomKey();
    putVault(Json{{"hmac", crypto::base64(stored)}});
    touch("moves.log");
    auto m = Integrity::mac("one line of the move log");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, crypto::hex(crypto::hmacSha256(stored, "one line of the move log")));
}

// verify accepts either case of hex digits, but needs exactly 64 digits that are all hexadecimal
// and all correct.
TEST_F(IntegritySeal, VerifyChecksTheWholeMac) {
    const std::string data = "{\"src\":\"/Users/me/a\"}";
    auto m = Integrity::mac(data);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 64u);
    std::string upper = *m;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string flipped = *m;
    // Whatever digit is at position 10, this always changes it: a '0' becomes '1' and anything
    // else becomes '0'.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string data, mac;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"the mac itself", data, *m, true},
        {"upper-case hex digits", data, upper, true},
        {"data edited by one character", data.substr(0, data.size() - 2) + "b\"}", *m, false},
        {"one digit changed", data, flipped, false},
        {"63 characters", data, m->substr(0, 63), false},
        {"65 characters", data, *m + "0", false},
        {"a pair that is not hexadecimal", data, m->substr(0, 62) + "zz", false},
        {"empty", data, "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Integrity::verify(c.data, c.mac), c.ok) << c.what;
}

// A sealed envelope holds the canonical JSON text under "json" and its mac under "mac". open
// checks the mac and gives back the parsed value.
TEST_F(IntegritySeal, SealedValuesOpenAndEditsFail) {
    Json value{{"items", Json::array({"/Users/me/a", "/Users/me/b"})}, {"admin", false}};
    auto sealed = Integrity::seal(value);
    ASSERT_TRUE(sealed);
    EXPECT_EQ((*sealed)["json"], *Integrity::canonical(value));
    EXPECT_EQ(Integrity::open(*sealed), value);

    Json edited = *sealed;
    std::string body = edited["json"];
    // This swaps the slash before the first "a" for an underscore, so the body stays valid JSON
    // and only the mac can catch the edit.
    body[body.find("/a")] = '_';
    edited["json"] = body;

    Json noMac = *sealed;
    noMac.erase("mac");
    Json numberMac = *sealed;
    numberMac["mac"] = 5;
    Json arrayBody = *sealed;
    arrayBody["json"] = Json::array({body});

    // The bad inputs are an edited body, a missing mac, a mac that is a number, a body that is not
    // a string, null, and a valid envelope wrapped in an array.
    for (const Json& bad : {edited, noMac, numberMac, arrayBody, Json(nullptr), Json::array({*sealed})})
        EXPECT_FALSE(Integrity::open(bad)) << bad.dump();
}

TEST_F(IntegritySeal, ValidMacOverTextThatIsNotJsonDoesNotOpen) {
    std::string text = "{\"a\":";
    // The mac is right, so open can fail only because the text does not parse.
    Json envelope{{"json", text}, {"mac", *Integrity::mac(text)}};
    EXPECT_FALSE(Integrity::open(envelope));
}

TEST_F(IntegritySeal, EnvelopeFromAnotherKeyDoesNotOpen) {
    auto sealed = Integrity::seal(Json{{"a", 1}});
    ASSERT_TRUE(sealed);
    // Nothing sealed is on disk, so the next process makes a new key.
    Vault::eraseAll();
    restartProcess();
    // The old envelope's mac does not match under the new key.
    EXPECT_FALSE(Integrity::open(*sealed));
}

// canonical sorts keys at every level and leaves out white space. Only objects and arrays are
// accepted, so seal refuses scalars as well.
TEST_F(IntegritySeal, CanonicalIgnoresInsertionOrderAndNeedsAContainer) {
    Json a = Json::object(), b = Json::object();
    a["b"] = 1;
    a["a"] = Json{{"y", 2}, {"x", 3}};
    b["a"] = Json{{"x", 3}, {"y", 2}};
    b["b"] = 1;
    ASSERT_TRUE(Integrity::canonical(a));
    EXPECT_EQ(Integrity::canonical(a), Integrity::canonical(b));
    EXPECT_EQ(*Integrity::canonical(a), R"({"a":{"x":3,"y":2},"b":1})");
    for (const Json& scalar : {Json("text"), Json(1), Json(true), Json(nullptr)}) {
        EXPECT_FALSE(Integrity::canonical(scalar)) << scalar.dump();
        EXPECT_FALSE(Integrity::seal(scalar)) << scalar.dump();
    }
    // An array holding a malformed string cannot be made canonical.
    EXPECT_FALSE(Integrity::canonical(Json::array({std::string("\xC0")})));
}

TEST_F(VaultStore, SetMergesRemovesAndPersists) {
    ASSERT_TRUE(Vault::set(Json{{"token", "abc"}, {"when", 12.5}, {"gone", true}}));
    // Setting a key to null removes it, keys not named are kept, and a named key is overwritten.
    ASSERT_TRUE(Vault::set(Json{{"gone", nullptr}, {"token", "def"}}));
    EXPECT_EQ(Vault::string("token"), "def");
    EXPECT_EQ(Vault::number("when"), 12.5);
    EXPECT_FALSE(Vault::get("gone"));
    // The typed getters return nothing when the stored value has a different type.
    EXPECT_FALSE(Vault::string("when")); // another type
    EXPECT_FALSE(Vault::number("token"));
    restartProcess();
    EXPECT_EQ(Vault::string("token"), "def");
    // Sorted keys, no extra white space.
    EXPECT_EQ(keychain->read(kService, kAccount, true).data, R"({"token":"def","when":12.5})");
}

TEST_F(VaultStore, FailedWriteKeepsTheCachedCopy) {
    ASSERT_TRUE(Vault::set(Json{{"token", "abc"}}));
    keychain->setRefusing(true);
    // When the keychain refuses the write, set returns false and the cached copy keeps the value
    // that was last stored.
    EXPECT_FALSE(Vault::set(Json{{"token", "def"}}));
    EXPECT_EQ(Vault::string("token"), "abc");
}

TEST_F(VaultStore, EraseAllRemovesBothItems) {
    putOldKey(randomKey());
    ASSERT_EQ(keychain->add(kService, kAccount, "Larkspin", "", R"({"token":"x"})", true),
              platform::KeychainStore::Status::Ok);
    EXPECT_EQ(Vault::string("token"), "x");
    Vault::eraseAll();
    EXPECT_EQ(keychain->read(kService, kAccount, true).status, platform::KeychainStore::Status::NotFound);
    EXPECT_EQ(keychain->read(kOldService, kOldAccount, true).status,
              platform::KeychainStore::Status::NotFound);
    EXPECT_FALSE(Vault::string("token")); // forgotten, and a fresh empty vault is made
}

TEST_F(VaultStore, OldKeyOfTheWrongSizeIsNotCarriedOver) {
    // A 31-byte old key is not carried over. The vault becomes an empty object and is not marked
    // denied.
    putOldKey(std::string(31, 'k'));
    EXPECT_FALSE(Vault::denied());
    EXPECT_FALSE(Vault::get("hmac"));
    EXPECT_EQ(vaultItem(), Json::object());
}
