#pragma once
// Named secrets (service + account → UTF-8 text) in the desktop's secret store. The app talks to
// this interface; `make_secret_service_store` is the backend on the freedesktop Secret Service
// (gnome-keyring, through libsecret), and testing/fake_secret_store.hpp holds an in-memory store for
// faults the real one cannot be made to produce.
//
// Thread rules: every method blocks the calling thread and may be called from any thread.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform_keychain {

struct StoreError {
  // `entry`: the store refused to name the item at all; `operation`: the call itself failed.
  enum class Kind { entry, operation };
  Kind kind = Kind::operation;
  std::string reason;
};

template <class T> using StoreResult = std::expected<T, StoreError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The stored value, or nothing when no such item exists (not an error).
  virtual StoreResult<std::optional<std::string>> lookup(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its value.
  virtual StoreResult<void> store(std::string_view service, std::string_view account, std::string_view value) = 0;
  // Deletes the item; an item that does not exist counts as deleted.
  virtual StoreResult<void> clear(std::string_view service, std::string_view account) = 0;
};

// The Secret Service backend. Every call gives up after `timeout` (a keyring that stopped answering
// must not hold a command forever) and then fails with a reason that says so. The default leaves
// room for the unlock prompt a locked keyring shows on first use. There is no plain-file fallback:
// without a Secret Service every call fails.
std::shared_ptr<SecretStore> make_secret_service_store(std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace platform_keychain
