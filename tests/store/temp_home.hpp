// A fixture that gives every test its own home folder in a fresh temporary directory, with a Mac-shaped
// platform and an in-memory keychain, so nothing a test does reaches the real home or keychain.
#pragma once

#include "platform/fake/fake_keychain.hpp"
#include "platform/services.hpp"
#include "store/integrity.hpp"
#include "store/vault.hpp"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace larkspin::fixtures {

class TempHome : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "larkspin-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home = pattern;
        keychain = std::make_shared<platform::fake::FakeKeychain>();
        platform::Platform p;
        p.places = platform::placesFor(platform::Profile::Mac, home);
        p.services.keychain = keychain;
        platform::install(p);
        Integrity::resetForTesting();
        Vault::resetForTesting();
    }

    void TearDown() override {
        Integrity::resetForTesting();
        Vault::resetForTesting();
        std::error_code ignored;
        if (!home.empty()) std::filesystem::remove_all(home, ignored);
    }

    // A fresh process: the key and the vault are resolved again from the keychain and the disk.
    static void restartProcess() {
        Integrity::resetForTesting();
        Vault::resetForTesting();
    }

    std::string home;
    std::shared_ptr<platform::fake::FakeKeychain> keychain;
};

} // namespace larkspin::fixtures
