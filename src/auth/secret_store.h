#pragma once
// A store of one secret text in the operating system's credential store.

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace tembra {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored secret; absent when the credential store has no such entry; an error with the
    // credential store's text when it cannot be asked.
    virtual Result<std::optional<std::string>> get() = 0;
    // Stores the secret, creating or replacing the entry; the error is the credential store's text.
    virtual Result<void> set(const std::string& secret) = 0;
};

// The entry (service, user) of the platform's credential store: the Secret Service on Linux,
// the Keychain on macOS. Naming the entry reads nothing. Both calls block until the store
// answers and may be made from any thread; the store's own work runs on a thread of its own.
Result<std::unique_ptr<SecretStore>> make_keychain_secret_store(const std::string& service, const std::string& user);

}  // namespace tembra
