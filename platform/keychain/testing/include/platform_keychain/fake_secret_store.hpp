/*
 * Keeps secrets in a map keyed by service and account, and answers each lookup, store and clear
 * from it unless a fault was registered for that operation and account. One mutex guards both
 * maps, so a test can inject faults or take a snapshot while other threads use the store.
 */
#pragma once
// An in-memory SecretStore for tests: items in a map, plus per-account faults to inject.

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform_keychain/secret_store.hpp"

namespace platform_keychain::testing {

class FakeSecretStore : public SecretStore {
 public:
  enum class Op { lookup, store, clear };

  // Every later `op` on `account` fails with `reason`.
  void fail(Op op, std::string account, std::string reason, StoreError::Kind kind = StoreError::Kind::operation) {
    std::lock_guard lock(m_mutex);
    // The service is not part of the key, so the fault hits this account under every service. A
    // second call for the same pair replaces the first fault.
    m_faults[{op, std::move(account)}] = StoreError{kind, std::move(reason)};
  }

  StoreResult<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override {
    std::lock_guard lock(m_mutex);
    if (auto fault = find_fault(Op::lookup, account)) return std::unexpected(*fault);
    auto it = m_items.find({std::string(service), std::string(account)});
    if (it == m_items.end()) return std::optional<std::string>();
    return std::optional(it->second);
  }
  StoreResult<void> store(std::string_view service, std::string_view account, std::string_view value) override {
    std::lock_guard lock(m_mutex);
    // Checked before the write, so a failed store leaves the earlier value in place.
    if (auto fault = find_fault(Op::store, account)) return std::unexpected(*fault);
    m_items[{std::string(service), std::string(account)}] = std::string(value);
    return {};
  }
  StoreResult<void> clear(std::string_view service, std::string_view account) override {
    std::lock_guard lock(m_mutex);
    if (auto fault = find_fault(Op::clear, account)) return std::unexpected(*fault);
    // Erasing an absent item is no error: clearing twice succeeds both times.
    m_items.erase({std::string(service), std::string(account)});
    return {};
  }

  std::map<std::pair<std::string, std::string>, std::string> items() const {
    std::lock_guard lock(m_mutex);
    return m_items;
  }

 private:
  // Call with m_mutex held; it is not recursive, so this must not lock it again.
  std::optional<StoreError> find_fault(Op op, std::string_view account) const {
    auto it = m_faults.find({op, std::string(account)});
    return it == m_faults.end() ? std::nullopt : std::optional(it->second);
  }

  mutable std::mutex m_mutex;
  std::map<std::pair<std::string, std::string>, std::string> m_items;
  std::map<std::pair<Op, std::string>, StoreError> m_faults;
};

}  // namespace platform_keychain::testing
