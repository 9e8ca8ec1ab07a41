#pragma once
// The app's single access path to its secrets: named items under the keychain service
// "ai.velmora.desktop", each a UTF-8 text. No cache: every call reaches the secret store.
//
// The blocking forms run on the caller's thread (dedicated threads call them directly); async code
// calls the *_async forms, which run the blocking call on the runtime's blocking pool and wait.
// Every call is bounded in time by the store (a keyring that stopped answering fails the call).
//
// Errors are one English line: "keychain entry: <reason>", "keychain read <name>: <reason>",
// "keychain write <name>: <reason>", "keychain delete <name>: <reason>", "keychain join: <cause>".
// A missing item is never an error: a read gives no value and a delete succeeds.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform_keychain/secret_store.hpp"

namespace auth {

inline constexpr std::string_view kKeychainService = "ai.velmora.desktop";

template <class T> using KcResult = std::expected<T, std::string>;

// The keychain functions over one secret store (tests build it on a fake store).
class Keychain {
 public:
  explicit Keychain(std::shared_ptr<platform_keychain::SecretStore> store) : m_store(std::move(store)) {}
  KcResult<std::optional<std::string>> get(std::string_view name) const;
  KcResult<void> set(std::string_view name, std::string_view value) const;
  KcResult<void> remove(std::string_view name) const;

 private:
  std::shared_ptr<platform_keychain::SecretStore> m_store;
};

// The process-wide keychain, on the Secret Service unless a store was installed.
Keychain keychain();
// Replaces the store behind the process-wide keychain (tests of callers use a fake store).
void install_keychain_store(std::shared_ptr<platform_keychain::SecretStore> store);

KcResult<std::optional<std::string>> kc_get(std::string_view name);
KcResult<void> kc_set(std::string_view name, std::string_view value);
KcResult<void> kc_delete(std::string_view name);

KcResult<std::optional<std::string>> kc_get_async(std::string name);
KcResult<void> kc_set_async(std::string name, std::string value);
KcResult<void> kc_delete_async(std::string name);

}  // namespace auth
