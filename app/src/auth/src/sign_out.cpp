/*
 * Ends the session on the service and in the keychain, and looks after this machine's device
 * identity. A sign-out tells the service first, then wipes the session items and announces the
 * change, whatever the service answered. Resetting the identity takes the same path for all
 * devices and also removes the device id, which is made again on the next demand. Wipes hold the
 * session-writes lock, so they cannot interleave with a store or a refresh.
 */
#include "auth/sign_out.hpp"

#include <openssl/rand.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "app_runtime/runtime.hpp"
#include "auth/addresses.hpp"
#include "auth/tokens.hpp"
#include "fd_io/fd_io.hpp"
#include "http/client.hpp"
#include "keychain/keychain.hpp"
#include "session_writes.hpp"

namespace auth {
namespace {

using namespace std::chrono_literals;

// The order in which a sign-out removes the session items.
constexpr std::array<std::string_view, 7> kSignOutWipeOrder = {
    kAccessToken, kRefreshToken, kUserId, kServerDeviceId, kSessionId, kTokenExpiresAt, kRefreshExpiresAt};

std::atomic<bool> g_sign_out_in_flight{false};

void log_line(std::string line) { fd_io::write_line(STDERR_FILENO, std::move(line)); }

// Clears the in-flight flag however the sign-out ends.
struct InFlight {
  ~InFlight() { g_sign_out_in_flight.store(false); }
};

}  // namespace

// Any scope other than "all" narrows to "this", so an unknown word never signs out other devices.
std::string_view server_scope(std::string_view scope) { return scope == "all" ? "all" : "this"; }

std::string sign_out_outcome_line(long status, std::string_view scope) {
  if (status >= 200 && status <= 299) return "[auth] server-side sign-out ok (scope=" + std::string(scope) + ")";
  if (status == 401) return "[auth] server-side sign-out: token already invalid";
  // An empty line tells the caller to log nothing.
  if (status == 404) return {};
  return "[auth] server-side sign-out failed: " + http::status_text(status);
}

// Best effort: it returns nothing, and each failure is at most logged, so the local wipe never
// depends on the network. The request has a limit of 5 seconds.
void notify_server_sign_out(std::string_view scope) {
  auto token = kc_get_async(std::string(kAccessToken));
  if (!token || !*token) return;  // nothing to revoke on the service
  auto client = http::client();
  if (!client) {
    log_line("[auth] server-side sign-out skipped, no HTTP client: " + client.error());
    return;
  }
  http::Request request{"POST",
                        proxy_base_url() + "/auth/sign-out-desktop",
                        base::Json{{"scope", std::string(scope)}}.dump(),
                        "application/json",
                        5s,
                        {http::bearer(**token)}};
  auto response = (*client)->send(request);
  if (!response) {
    log_line("[auth] server-side sign-out network err: " + response.error());
    return;
  }
  if (auto line = sign_out_outcome_line(response->status, scope); !line.empty()) log_line(line);
}

void wipe_session_tokens() {
  std::lock_guard lock(detail::session_writes());
  // A delete that fails does not stop the ones after it, so as much of the session as possible
  // goes.
  for (auto item : kSignOutWipeOrder) (void)kc_delete(item);
}

void wipe_session_tokens_async() {
  (void)app_runtime::run_blocking<void>("keychain join: ", [] {
    wipe_session_tokens();
    return base::Result<void>{};
  });
}

base::Result<base::Json> sign_out(const shell::AppHandlePtr& app) { return sign_out_scoped(app, "this"); }

base::Result<base::Json> sign_out_scoped(const shell::AppHandlePtr& app, const std::string& scope) {
  bool idle = false;
  // The exchange lets one caller through. Another that comes meanwhile gets success at once,
  // without waiting for the wipe.
  if (!g_sign_out_in_flight.compare_exchange_strong(idle, true)) {
    log_line("[auth] sign_out debounced — another sign-out in flight");
    return nullptr;
  }
  // Created only after the flag was won; made earlier, a debounced call would clear the flag of
  // the sign-out still running.
  InFlight in_flight;
  // Must come before the wipe, because it reads the access token from the keychain to authorise
  // the request.
  notify_server_sign_out(server_scope(scope));
  wipe_session_tokens_async();
  (void)app->emit("auth-changed", nullptr);
  return nullptr;
}

base::Result<base::Json> reset_device_identity(const shell::AppHandlePtr& app) {
  log_line("[auth] reset_device_identity — WEB scope=all sign-out + wipe device_id");
  notify_server_sign_out("all");
  wipe_session_tokens_async();
  (void)kc_delete_async(std::string(kDeviceId));
  (void)app->emit("auth-changed", nullptr);
  return nullptr;
}

// Gives "hud-" and a random version 4 UUID in lowercase, 40 characters in all.
std::string make_device_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fputs("[auth] no cryptographic random source\n", stderr);
    std::abort();
  }
  // The low four bits stay random: 0xB7 becomes 0x47. Two lines further the low six bits are kept,
  // so 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string id = "hud-";
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += hex[b[i] >> 4];
    id += hex[b[i] & 0xF];
  }
  return id;
}

base::Result<std::string> ensure_device_id() {
  auto stored = kc_get(kDeviceId);
  // A failed read is not taken for a missing id; otherwise a keychain that is briefly unreadable
  // would get a new identity written over the old one.
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return std::move(**stored);
  auto id = make_device_id();
  // An id that could not be saved is not handed out, since the next call would make a different
  // one.
  if (auto saved = kc_set(kDeviceId, id); !saved) return std::unexpected(saved.error());
  return id;
}

void device_id_watchdog(std::chrono::milliseconds limit) {
  // Shared with the thread, because after a timeout this function returns while the thread may
  // still set its answer. A future taken from a promise does not block when destroyed, so the
  // return is immediate.
  auto answer = std::make_shared<std::promise<base::Result<std::string>>>();
  auto result = answer->get_future();
  try {
    // Left to finish on its own when the keychain hangs; its late answer goes nowhere.
    std::thread([answer] { answer->set_value(ensure_device_id()); }).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("[auth] device_id init failed: ") + e.what());
    return;
  }
  if (result.wait_for(limit) != std::future_status::ready) {
    log_line("[auth] device_id init TIMED OUT (Keychain stuck) — will retry on demand");
    return;
  }
  auto id = result.get();
  if (id) log_line("[auth] device_id=" + *id);
  else log_line("[auth] device_id init failed: " + id.error());
}

}  // namespace auth
