/*
 * Reads, writes and deletes named secrets through a SecretStore and turns the store's errors into
 * one line of text. The kc_ functions ask keychain() for the current store on each call, so a
 * newly installed store serves the calls that start after it. The async forms wrap the blocking
 * ones in run_blocking.
 */
#include "keychain/keychain.hpp"

#include <mutex>

#include "app_runtime/runtime.hpp"

namespace auth {
namespace {

// An entry error leaves out operation and name. For other kinds, "read", "token" and the reason
// "timed out" give "keychain read token: timed out".
std::string describe(std::string_view op, std::string_view name, const platform_keychain::StoreError& error) {
  if (error.kind == platform_keychain::StoreError::Kind::entry) return "keychain entry: " + error.reason;
  return "keychain " + std::string(op) + " " + std::string(name) + ": " + error.reason;
}

// A function-local static is built on first use, so it is ready even if called while other globals
// are still being initialized.
std::mutex& store_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<platform_keychain::SecretStore>& installed_store() {
  static std::shared_ptr<platform_keychain::SecretStore> store;
  return store;
}

}  // namespace

KcResult<std::optional<std::string>> Keychain::get(std::string_view name) const {
  auto value = m_store->lookup(kKeychainService, name);
  if (!value) return std::unexpected(describe("read", name, value.error()));
  // An item that does not exist passes through as an empty optional, not as an error.
  return std::move(*value);
}

KcResult<void> Keychain::set(std::string_view name, std::string_view value) const {
  if (auto done = m_store->store(kKeychainService, name, value); !done)
    return std::unexpected(describe("write", name, done.error()));
  return {};
}

KcResult<void> Keychain::remove(std::string_view name) const {
  if (auto done = m_store->clear(kKeychainService, name); !done)
    return std::unexpected(describe("delete", name, done.error()));
  return {};
}

// The lock covers only choosing the store. The returned Keychain shares ownership, so its calls
// run unlocked and the store outlives a replacement made meanwhile.
Keychain keychain() {
  std::lock_guard lock(store_mutex());
  auto& store = installed_store();
  if (!store) store = platform_keychain::make_secret_service_store();
  return Keychain(store);
}

// Installing null makes the next keychain() call create the Secret Service store again.
void install_keychain_store(std::shared_ptr<platform_keychain::SecretStore> store) {
  std::lock_guard lock(store_mutex());
  installed_store() = std::move(store);
}

KcResult<std::optional<std::string>> kc_get(std::string_view name) { return keychain().get(name); }
KcResult<void> kc_set(std::string_view name, std::string_view value) { return keychain().set(name, value); }
KcResult<void> kc_delete(std::string_view name) { return keychain().remove(name); }

// The name is taken by value and moved into the job, so the job does not depend on the caller's
// string.
KcResult<std::optional<std::string>> kc_get_async(std::string name) {
  return app_runtime::run_blocking<std::optional<std::string>>("keychain join: ",
                                                               [name = std::move(name)] { return kc_get(name); });
}

KcResult<void> kc_set_async(std::string name, std::string value) {
  return app_runtime::run_blocking<void>(
      "keychain join: ", [name = std::move(name), value = std::move(value)] { return kc_set(name, value); });
}

KcResult<void> kc_delete_async(std::string name) {
  return app_runtime::run_blocking<void>("keychain join: ", [name = std::move(name)] { return kc_delete(name); });
}

}  // namespace auth
