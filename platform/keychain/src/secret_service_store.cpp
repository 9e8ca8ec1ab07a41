#include <chrono>
#include <memory>

#include <libsecret/secret.h>

#include "platform_keychain/secret_store.hpp"

namespace platform_keychain {
namespace {

// Items are matched on these two attributes only, so an item written by another build of the app
// (or with another schema name) under the same service and account is still found.
const SecretSchema* item_schema() {
  static const SecretSchema schema = {"com.sonavox.app.Secret",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

using ErrorPtr = std::unique_ptr<GError, decltype(&g_error_free)>;

// One libsecret call bounded in time without a thread of its own: the asynchronous form runs on a
// private main context, as the library's own sync calls do, beside a timeout source on the same
// context that cancels the call; the call then ends promptly with G_IO_ERROR_CANCELLED.
class BoundedCall {
 public:
  explicit BoundedCall(std::chrono::milliseconds limit)
      : m_context(g_main_context_new()),
        m_cancellable(g_cancellable_new()),
        m_timer(g_timeout_source_new(static_cast<guint>(limit.count()))) {
    g_main_context_push_thread_default(m_context);
    g_source_set_callback(m_timer, &BoundedCall::expire, this, nullptr);
    g_source_attach(m_timer, m_context);
  }
  ~BoundedCall() {
    g_source_destroy(m_timer);
    g_source_unref(m_timer);
    g_main_context_pop_thread_default(m_context);
    g_object_unref(m_cancellable);
    if (m_result) g_object_unref(m_result);
    g_main_context_unref(m_context);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return m_cancellable; }
  // The callback and its data for the asynchronous call.
  static void finished(GObject*, GAsyncResult* result, gpointer self) {
    static_cast<BoundedCall*>(self)->m_result = G_ASYNC_RESULT(g_object_ref(result));
  }
  // Runs the private context until the call has finished; the result to pass to its _finish.
  GAsyncResult* wait() {
    while (!m_result) g_main_context_iteration(m_context, TRUE);
    return m_result;
  }
  bool expired() const { return m_expired; }

 private:
  static gboolean expire(gpointer self) {
    auto* call = static_cast<BoundedCall*>(self);
    call->m_expired = true;
    g_cancellable_cancel(call->m_cancellable);
    return G_SOURCE_REMOVE;
  }

  GMainContext* m_context;
  GCancellable* m_cancellable;
  GSource* m_timer;
  GAsyncResult* m_result = nullptr;
  bool m_expired = false;
};

class SecretServiceStore final : public SecretStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

  StoreResult<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override {
    if (auto refused = check_entry(account)) return std::unexpected(*refused);
    std::string s(service), a(account);
    BoundedCall call(m_timeout);
    secret_password_lookup(item_schema(), call.cancellable(), &BoundedCall::finished, &call, "service", s.c_str(),
                           "account", a.c_str(), nullptr);
    GError* raw = nullptr;
    gchar* value = secret_password_lookup_finish(call.wait(), &raw);
    ErrorPtr error(raw, &g_error_free);
    if (error) return std::unexpected(failure(*error, call));
    if (!value) return std::optional<std::string>();
    std::string text(value);
    secret_password_free(value);
    return std::optional(std::move(text));
  }

  StoreResult<void> store(std::string_view service, std::string_view account, std::string_view value) override {
    if (auto refused = check_entry(account)) return std::unexpected(*refused);
    std::string s(service), a(account), v(value);
    std::string label = s + ": " + a;
    BoundedCall call(m_timeout);
    secret_password_store(item_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(), call.cancellable(),
                          &BoundedCall::finished, &call, "service", s.c_str(), "account", a.c_str(), nullptr);
    GError* raw = nullptr;
    secret_password_store_finish(call.wait(), &raw);
    ErrorPtr error(raw, &g_error_free);
    if (error) return std::unexpected(failure(*error, call));
    return {};
  }

  StoreResult<void> clear(std::string_view service, std::string_view account) override {
    if (auto refused = check_entry(account)) return std::unexpected(*refused);
    std::string s(service), a(account);
    BoundedCall call(m_timeout);
    secret_password_clear(item_schema(), call.cancellable(), &BoundedCall::finished, &call, "service", s.c_str(),
                          "account", a.c_str(), nullptr);
    GError* raw = nullptr;
    // FALSE without an error means there was nothing to delete, which counts as deleted.
    secret_password_clear_finish(call.wait(), &raw);
    ErrorPtr error(raw, &g_error_free);
    if (error) return std::unexpected(failure(*error, call));
    return {};
  }

 private:
  // The Secret Service matches attributes by value; an empty account would match nothing useful
  // and a lookup by it could return an unrelated item of the service.
  static std::optional<StoreError> check_entry(std::string_view account) {
    if (account.empty()) return StoreError{StoreError::Kind::entry, "empty item name"};
    return std::nullopt;
  }

  StoreError failure(const GError& error, const BoundedCall& call) const {
    if (call.expired())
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
