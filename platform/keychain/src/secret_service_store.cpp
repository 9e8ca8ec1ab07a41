#include <condition_variable>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

#include "platform_keychain/secret_store.hpp"

namespace platform_keychain {
namespace {

// Items are matched on these two attributes only, so an item written by another build of the app
// (or with another schema name) under the same service and account is still found.
const SecretSchema* item_schema() {
  static const SecretSchema schema = {
      "com.sonavox.app.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

using ErrorPtr = std::unique_ptr<GError, decltype(&g_error_free)>;

// Cancels the call's GCancellable when the call outlives its time limit. libsecret's sync calls run
// their own main context and return promptly with G_IO_ERROR_CANCELLED once it is cancelled.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : m_cancellable(g_cancellable_new()) {
    m_watch = std::thread([this, limit] {
      std::unique_lock lock(m_mutex);
      if (!m_done_cv.wait_for(lock, limit, [this] { return m_done; })) {
        m_expired = true;
        g_cancellable_cancel(m_cancellable);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_done_cv.notify_one();
    m_watch.join();
    g_object_unref(m_cancellable);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return m_cancellable; }
  bool expired() {
    std::lock_guard lock(m_mutex);
    return m_expired;
  }

 private:
  GCancellable* m_cancellable;
  std::mutex m_mutex;
  std::condition_variable m_done_cv;
  bool m_done = false;
  bool m_expired = false;
  std::thread m_watch;
};

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

  StoreResult<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override {
    if (auto refused = check_entry(account)) return std::unexpected(*refused);
    std::string s(service), a(account);
    Deadline deadline(m_timeout);
    GError* raw = nullptr;
    gchar* value = secret_password_lookup_sync(item_schema(), deadline.cancellable(), &raw, "service", s.c_str(),
                                               "account", a.c_str(), nullptr);
    ErrorPtr error(raw, &g_error_free);
    if (error) return std::unexpected(failure(*error, deadline));
    if (!value) return std::optional<std::string>();
    std::string text(value);
    secret_password_free(value);
    return std::optional(std::move(text));
  }

  StoreResult<void> store(std::string_view service, std::string_view account, std::string_view value) override {
    if (auto refused = check_entry(account)) return std::unexpected(*refused);
    std::string s(service), a(account), v(value);
    std::string label = s + ": " + a;
    Deadline deadline(m_timeout);
    GError* raw = nullptr;
    secret_password_store_sync(item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(),
                               deadline.cancellable(), &raw, "service", s.c_str(), "account", a.c_str(), nullptr);
    ErrorPtr error(raw, &g_error_free);
    if (error) return std::unexpected(failure(*error, deadline));
    return {};
  }

  StoreResult<void> clear(std::string_view service, std::string_view account) override {
    if (auto refused = check_entry(account)) return std::unexpected(*refused);
    std::string s(service), a(account);
    Deadline deadline(m_timeout);
    GError* raw = nullptr;
    // FALSE without an error means there was nothing to delete, which counts as deleted.
    secret_password_clear_sync(item_schema(), deadline.cancellable(), &raw, "service", s.c_str(), "account",
                               a.c_str(), nullptr);
    ErrorPtr error(raw, &g_error_free);
    if (error) return std::unexpected(failure(*error, deadline));
    return {};
  }

 private:
  // The Secret Service matches attributes by value; an empty account would match nothing useful
  // and a lookup by it could return an unrelated item of the service.
  static std::optional<StoreError> check_entry(std::string_view account) {
    if (account.empty()) return StoreError{StoreError::Kind::entry, "empty item name"};
    return std::nullopt;
  }

  StoreError failure(const GError& error, Deadline& deadline) const {
    if (deadline.expired())
      return {StoreError::Kind::operation,
              "the Secret Service did not answer within " + std::to_string(m_timeout.count()) + " ms"};
    return {StoreError::Kind::operation, error.message ? error.message : "unknown Secret Service error"};
  }

  std::chrono::milliseconds m_timeout;
};

}  // namespace

std::shared_ptr<SecretStore> make_secret_service_store(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceStore>(timeout);
}

}  // namespace platform_keychain
