/*
 * Tests a keychain that keeps its entries in a JSON file, with each change written to the file
 * before the in-memory copy takes it. Once the folder holding the file is gone, every change is
 * refused and the old values stay; after the folder returns, changes work again and a second
 * keychain on the same file reads them. A refusing switch makes each call answer Refused. The
 * fixture makes a fresh temporary directory for each test and removes the whole tree afterwards.
 */
#include "platform/fake/fake_keychain.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

using namespace larkspin;
using platform::KeychainStore;
using platform::fake::FakeKeychain;

namespace {

class FakeKeychainFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the trailing XXXXXX in place, so it needs the string's own writable
        // buffer; afterwards that buffer names the directory it created.
        std::string pattern = (std::filesystem::temp_directory_path() / "larkspin-keychain-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // The file sits one folder down so a test can delete that folder to make every write fail,
        // then recreate it.
        std::filesystem::create_directory(root + "/keys");
        file = root + "/keys/keychain.json";
    }
    void TearDown() override {
        // The error_code overload keeps teardown from throwing when part of the tree is already
        // gone.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::string root, file;
};

} // namespace

TEST_F(FakeKeychainFile, AChangeThatCannotBeWrittenFailsAndIsNotKept) {
    FakeKeychain keychain(file);
    ASSERT_EQ(keychain.add("s", "kept", "", "", "one", false), KeychainStore::Status::Ok);
    ASSERT_EQ(keychain.add("s", "gone", "", "", "two", false), KeychainStore::Status::Ok);
    // The folder that holds the file disappears (a lost mount, say): no write can succeed, even as root.
    std::filesystem::remove_all(root + "/keys");

    EXPECT_EQ(keychain.add("s", "new", "", "", "three", false), KeychainStore::Status::Refused);
    // The failed add must leave no entry behind, and the failed update and remove below must leave
    // the earlier data readable.
    EXPECT_EQ(keychain.read("s", "new", false).status, KeychainStore::Status::NotFound);
    EXPECT_EQ(keychain.update("s", "kept", "changed", false), KeychainStore::Status::Refused);
    EXPECT_EQ(keychain.read("s", "kept", false).data, "one");
    EXPECT_EQ(keychain.remove("s", "gone"), KeychainStore::Status::Refused);
    EXPECT_EQ(keychain.read("s", "gone", false).data, "two");

    // Once the file can be written again, changes go through and a new keychain on the file sees them.
    std::filesystem::create_directory(root + "/keys");
    EXPECT_EQ(keychain.update("s", "kept", "changed", false), KeychainStore::Status::Ok);
    EXPECT_EQ(keychain.remove("s", "gone"), KeychainStore::Status::Ok);
    // A second keychain loads only from the file, so these reads prove the changes reached the
    // disk and not just memory.
    FakeKeychain again(file);
    EXPECT_EQ(again.read("s", "kept", false).data, "changed");
    EXPECT_EQ(again.read("s", "gone", false).status, KeychainStore::Status::NotFound);
}

TEST_F(FakeKeychainFile, RefusingDeniesEveryCall) {
    FakeKeychain keychain(file);
    ASSERT_EQ(keychain.add("s", "a", "", "", "one", false), KeychainStore::Status::Ok);
    // With refusing on, even a read of an existing entry is denied; switching it off again shows
    // the stored data was untouched.
    keychain.setRefusing(true);
    EXPECT_EQ(keychain.read("s", "a", true).status, KeychainStore::Status::Refused);
    EXPECT_EQ(keychain.add("s", "b", "", "", "two", true), KeychainStore::Status::Refused);
    EXPECT_EQ(keychain.update("s", "a", "changed", true), KeychainStore::Status::Refused);
    EXPECT_EQ(keychain.remove("s", "a"), KeychainStore::Status::Refused);
    keychain.setRefusing(false);
    EXPECT_EQ(keychain.read("s", "a", false).data, "one");
}
