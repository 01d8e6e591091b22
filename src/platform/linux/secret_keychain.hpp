// The user's keyring through the freedesktop Secret Service (GNOME Keyring, KWallet and others), as the
// program's keychain. Items use the schema "com.larkspin.Secret" with the attributes "service",
// "account" and "description"; the secret is the item's data as text. docs/platform.md describes how
// the service's answers map onto found, not found and refused.
#pragma once

#include "platform/services.hpp"

namespace larkspin::platform::linux_os {

class SecretServiceKeychain final : public KeychainStore {
  public:
    // The schema name every item of ours carries (the "xdg:schema" attribute).
    static constexpr const char* kSchemaName = "com.larkspin.Secret";

    Read read(const std::string& service, const std::string& account, bool allowPrompt) override;
    Status add(const std::string& service, const std::string& account, const std::string& label,
               const std::string& description, const std::string& data, bool allowPrompt) override;
    Status update(const std::string& service, const std::string& account, const std::string& data,
                  bool allowPrompt) override;
    // Deleting may ask the user to unlock the keyring first, as deleting from a locked keychain does.
    Status remove(const std::string& service, const std::string& account) override;
};

} // namespace larkspin::platform::linux_os
