/*
 * Runs the browser sign-in from the login link to the stored session. Starting one records a
 * pending flow in the shared PKCE state and opens the browser; the callback then arrives through a
 * loopback server or a deep link. Both routes end in the same exchange, which takes the pending
 * flow, trades the code for tokens, stores them and announces the change. The flow's state nonce
 * ties a callback or waiter to its own flow, and the PKCE mutex guards that flow. Servers are
 * stopped only after the mutex is released.
 */
#include "auth/sign_in.hpp"

#include <unistd.h>

#include <thread>

#include "app_ref.hpp"
#include "app_runtime/runtime.hpp"
#include "auth/addresses.hpp"
#include "auth/pkce.hpp"
#include "auth/sign_out.hpp"
#include "auth/tokens.hpp"
#include "base/utf8.hpp"
#include "decode.hpp"
#include "fd_io/fd_io.hpp"
#include "http/client.hpp"
#include "keychain/keychain.hpp"
#include "session_writes.hpp"
#include "shell/redact.hpp"

namespace auth {
namespace {

using namespace std::chrono_literals;
using auth_loopback::CallbackParams;
using auth_loopback::LoopbackServer;
using base::Json;

constexpr std::string_view kAppVersion = "0.1.0";
// The service knows desktop clients by this platform name and registers the device under it.
constexpr std::string_view kExchangePlatform = "macos";
constexpr std::string_view kNoPendingFlow = "no pending auth flow — did you click Sign In first?";

void log_line(std::string line) { fd_io::write_line(STDERR_FILENO, std::move(line)); }

// A clock set back must not wrap the unsigned difference: started at 100 and asked at 90, the age
// is 0 and not a huge number.
std::uint64_t age_of(const PendingAuth& flow, std::uint64_t now) {
  return now > flow.started_at ? now - flow.started_at : 0;
}

struct OauthResponse {
  std::string access_token, refresh_token;
  std::uint64_t expires_in = 0, refresh_expires_in = 0;
  std::string user_id, device_id, session_id;
};

// Every field is required and is read in a fixed order, so the error names the first one that is
// missing or of the wrong type. A partial answer never reaches the keychain.
base::Result<OauthResponse> decode_oauth_response(std::string_view body) {
  auto object = detail::parse_object(body);
  if (!object) return std::unexpected(object.error());
  OauthResponse out;
  for (auto [key, field] : {std::pair{"access_token", &out.access_token}, {"refresh_token", &out.refresh_token}}) {
    auto value = detail::required_text(*object, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  for (auto [key, field] :
       {std::pair{"expires_in", &out.expires_in}, {"refresh_expires_in", &out.refresh_expires_in}}) {
    auto value = detail::required_u64(*object, key);
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }
  for (auto [key, field] :
       {std::pair{"user_id", &out.user_id}, {"device_id", &out.device_id}, {"session_id", &out.session_id}}) {
    auto value = detail::required_text(*object, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  return out;
}

// One step under the session-writes lock: a token refresh in flight applies its answer to the old
// session or finds this one, never a mix of both.
base::Result<void> store_session(const OauthResponse& session) {
  return app_runtime::run_blocking<void>("keychain join: ", [&session]() -> base::Result<void> {
    std::lock_guard lock(detail::session_writes());
    // The first failing write ends the job and its error goes to the caller. Items written before
    // it stay, as there is no rollback.
    if (auto stored = persist_token_pair(session.access_token, session.refresh_token, session.expires_in,
                                         session.refresh_expires_in);
        !stored)
      return stored;
    for (auto [item, value] : {std::pair{kUserId, &session.user_id},
                               {kServerDeviceId, &session.device_id},
                               {kSessionId, &session.session_id}})
      if (auto stored = kc_set(item, *value); !stored) return stored;
    return {};
  });
}

// Compares the state and not just whether a flow exists; otherwise a waiter whose flow was
// replaced would take the newer flow for its own.
bool is_pending(PkceState& pkce, std::string_view state) {
  std::lock_guard lock(pkce.mutex);
  return pkce.pending && auth_loopback::same_secret(pkce.pending->state, state);
}

// Drops the pending flow only when it is still the one with this state: a newer flow started in
// the meantime is not this waiter's to end.
void drop_flow_if_ours(PkceState& pkce, std::string_view state) {
  std::lock_guard lock(pkce.mutex);
  if (pkce.pending && auth_loopback::same_secret(pkce.pending->state, state)) pkce.pending.reset();
}

// Stops the server of a flow that is no longer pending (outside the lock: it wakes another thread).
void stop_server_of(std::optional<PendingAuth>& flow) {
  if (flow && flow->stop_server) flow->stop_server();
}

// The log line gets the prefix, while the event carries the bare error text for the interface.
void report_failure(const shell::AppHandlePtr& app, std::string_view prefix, const std::string& error) {
  log_line(std::string(prefix) + error);
  (void)app->emit("auth-error", error);
}

// The loopback flow's waiter: its own thread (a wait of minutes must not hold a runtime worker),
// holding the app weakly.
void wait_for_callback(std::weak_ptr<shell::AppHandle> weak, std::optional<LoopbackServer> server, std::string state,
                       std::chrono::milliseconds limit) {
  auto got = server->wait_callback(limit);
  // Read before the server is released, because the exchange must send the same redirect address
  // that went into the login link.
  auto redirect = server->redirect_uri();
  server.reset();  // stops and releases it, whatever the outcome
  if (got) {
    log_line("[auth] loopback callback received code_len=" + std::to_string(got->code.size()) +
             " state_len=" + std::to_string(got->state.size()));
    sidecar::with_app(weak, 0, [&](const shell::AppHandlePtr& app) {
      // The pending flow is looked up again in there, so a callback that arrives after a cancel is
      // refused with the message about no pending flow.
      if (auto done = complete_oauth_exchange_from_params(app, got->code, got->state, redirect); !done)
        report_failure(app, "[auth] loopback exchange failed: ", done.error());
      return 0;
    });
    return;
  }
  if (got.error().kind == auth_loopback::LoopbackError::Kind::timeout) {
    log_line("[auth] loopback timed out — user did not complete sign-in");
    sidecar::with_app(weak, 0, [&](const shell::AppHandlePtr& app) {
      // Without this the expired flow would stay pending, and a late deep link with its state
      // could still complete it. A timeout raises no error event.
      if (auto pkce = app->try_state<PkceState>()) drop_flow_if_ours(*pkce, state);
      return 0;
    });
    return;
  }
  // A server stopped because its flow was cancelled or replaced ends quietly: nobody waits for it.
  bool still_wanted = sidecar::with_app(weak, false, [&](const shell::AppHandlePtr& app) {
    // This works because both the cancel and a newer sign-in take the old flow out of the state
    // before they stop its server. When the wait wakes up, the check already fails.
    auto pkce = app->try_state<PkceState>();
    return pkce && is_pending(*pkce, state);
  });
  if (!still_wanted) {
    log_line("[auth] loopback stopped — its sign-in was cancelled or replaced");
    return;
  }
  log_line("[auth] loopback wait failed: " + got.error().text());
  detail::emit(weak, "auth-error", got.error().text());
}

}  // namespace

// Starts a flow, or hands back the one just started. The answer holds the login link and whether
// the browser opened; the session itself comes later, through the callback. The flow's start time
// is taken once at the top and serves both the debounce and the new record.
base::Result<base::Json> sign_in(const shell::AppHandlePtr& app, PkceState& pkce, const SignInOptions& options) {
  auto now = unix_now();
  {
    std::lock_guard lock(pkce.mutex);
    // A quick second click gets the first link again and opens no second browser window. With a
    // debounce of 3, ages 0 to 2 return the old link and age 3 starts a new flow that replaces it.
    if (pkce.pending && age_of(*pkce.pending, now) < static_cast<std::uint64_t>(options.debounce.count())) {
      log_line("[auth] sign_in debounced — pending flow started " + std::to_string(age_of(*pkce.pending, now)) +
               "s ago");
      return Json{{"login_url", pkce.pending->login_url}, {"browser_opened", true}};
    }
  }
  // The verifier is kept in the pending flow and sent only with the exchange, so whoever sees the
  // login link has just its hash.
  auto verifier = generate_code_verifier();
  auto challenge = code_challenge(verifier);
  auto state = generate_state_nonce();

  std::optional<LoopbackServer> server;
  std::string redirect(kSchemeRedirect);
  if (loopback_enabled()) {
    // Binding comes before the link is built, because the redirect inside the link is the bound
    // server's own address. If the bind fails, the redirect stays on the URL scheme and the
    // sign-in goes on.
    if (auto bound = LoopbackServer::bind(state, options.loopback)) {
      server.emplace(std::move(*bound));
      redirect = server->redirect_uri();
      log_line("[auth] loopback bound port=" + std::to_string(server->port()));
    } else {
      log_line("[auth] loopback bind failed (" + bound.error().text() + ") — falling back to sonavox://");
    }
  }

  auto login_url = build_login_url(app_base_url(), redirect, state, challenge);
  if (!login_url) return std::unexpected(login_url.error());  // a bound server stops as it goes
  std::optional<PendingAuth> replaced;
  {
    std::lock_guard lock(pkce.mutex);
    // The new flow is recorded before the browser opens, so even an immediate callback finds its
    // state and verifier. Without a server the stopper is an empty function, which the stop helper
    // tests for before calling.
    replaced = std::exchange(pkce.pending, PendingAuth{verifier, state, *login_url, now,
                                                       server ? server->stopper() : std::function<void()>{}});
  }
  stop_server_of(replaced);

  bool opened = true;
  // A browser that does not open is no error: the flow stays pending, and the link in the answer
  // can still be opened by hand.
  if (auto launched = app->open_url(*login_url); !launched) {
    log_line("[auth] open browser failed (" + launched.error() + ") — copy-link fallback is the recovery path");
    opened = false;
  }

  if (server) {
    try {
      std::thread(wait_for_callback, std::weak_ptr<shell::AppHandle>(app), std::move(server), state,
                  options.callback_wait)
          .detach();
    } catch (const std::system_error& e) {
      log_line(std::string("[auth] loopback wait failed: ") + e.what());
    }
  }
  return Json{{"login_url", *login_url}, {"browser_opened", opened}};
}

// With nothing pending this does nothing and still succeeds. Otherwise the flow leaves the state
// first and its server is stopped second, so the woken waiter sees that it is no longer wanted and
// raises no error event.
base::Result<base::Json> cancel_sign_in(PkceState& pkce) {
  std::optional<PendingAuth> dropped;
  {
    std::lock_guard lock(pkce.mutex);
    dropped = std::exchange(pkce.pending, std::nullopt);
  }
  if (dropped) log_line("[auth] sign_in cancelled — pending PKCE state cleared");
  stop_server_of(dropped);
  return nullptr;
}

// The device id here is the app's own from the keychain, not the one the service returns, which is
// stored under another item.
base::Json exchange_body(std::string_view code, std::string_view verifier, std::string_view device_id,
                         const std::optional<std::string>& redirect_uri) {
  Json body = {{"app_version", kAppVersion},
               {"code", code},
               {"code_verifier", verifier},
               {"device_id", device_id},
               {"platform", kExchangePlatform}};
  // Present only for a loopback flow. A deep link passes nothing, and the key is then left out
  // instead of being sent as null.
  if (redirect_uri) body["redirect_uri"] = *redirect_uri;
  return body;
}

// The common end of both callback routes. It blocks through keychain and network work, and each
// failure comes back as text for the caller to report; no error event is raised here.
base::Result<void> complete_oauth_exchange_from_params(const shell::AppHandlePtr& app, const std::string& code,
                                                       const std::string& state,
                                                       const std::optional<std::string>& redirect_uri) {
  std::optional<PendingAuth> flow;
  if (auto pkce = app->try_state<PkceState>()) {
    std::lock_guard lock(pkce->mutex);
    if (!pkce->pending) return std::unexpected(std::string(kNoPendingFlow));
    // Any program on this machine can open a sonavox: link: one with a wrong state must not end the
    // person's sign-in, whose real callback may still come.
    if (!auth_loopback::same_secret(state, pkce->pending->state))
      return std::unexpected(std::string("state nonce mismatch — possible CSRF, aborting"));
    // Taking the flow out under the lock makes each one usable once: a second callback with the
    // same state finds nothing pending. It also means that a failure further down needs a new
    // sign-in.
    flow = std::exchange(pkce->pending, std::nullopt);
  }
  // Reached without a flow only when the app holds no PKCE state at all; the caller gets the same
  // message as for no pending sign-in.
  if (!flow) return std::unexpected(std::string(kNoPendingFlow));
  stop_server_of(flow);  // a loopback flow completed through the URL scheme needs its server no more

  auto device = app_runtime::run_blocking<std::string>("device id join: ", ensure_device_id);
  if (!device) return std::unexpected(device.error());
  auto client = http::client();
  if (!client) return std::unexpected(client.error());
  http::Request request{"POST",
                        proxy_base_url() + "/oauth-exchange",
                        exchange_body(code, flow->code_verifier, *device, redirect_uri).dump(),
                        "application/json",
                        10s,
                        {}};
  auto response = (*client)->send(request);
  if (!response) return std::unexpected("oauth-exchange request: " + response.error());
  // Any status outside 200 to 299 is a failure. The body becomes part of the error text, which
  // ends up in an event, so it is converted to UTF-8 first.
  if (response->status < 200 || response->status > 299)
    return std::unexpected("oauth-exchange " + http::status_text(response->status) + ": " +
                           base::utf8_lossy(response->body));
  // The whole answer is decoded before anything is written, so a malformed one leaves the stored
  // session as it was.
  auto session = decode_oauth_response(response->body);
  if (!session) return std::unexpected("oauth-exchange decode: " + session.error());
  // The event follows only a complete store, so a listener that reads the keychain on it finds the
  // new session.
  if (auto stored = store_session(*session); !stored) return stored;
  (void)app->emit("auth-changed", nullptr);
  return {};
}

// The route name can sit in either place: with two slashes after the scheme it is parsed as the
// host, with three as the path. Leading slashes are ignored, but a trailing one in the path does
// not match.
bool is_auth_callback(const base::Url& url) {
  std::string_view path = url.path;
  while (path.starts_with('/')) path.remove_prefix(1);
  return url.host == "auth-callback" || path == "auth-callback";
}

// Splits at "&" and decodes keys and values separately, so an encoded "&" or "=" stays inside its
// value. Unknown keys are ignored and the last of repeated keys wins: "code=a&&state=b&code=c"
// gives code c and state b.
base::Result<CallbackParams> callback_params(std::string_view query) {
  std::optional<std::string> code, state;
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto key = auth_loopback::url_decode(piece.substr(0, eq));
    // A key without "=" counts as present with an empty value, so a bare "code" passes the check
    // for a missing one.
    auto value = eq == std::string_view::npos ? std::string() : auth_loopback::url_decode(piece.substr(eq + 1));
    if (key == "code") code = std::move(value);
    else if (key == "state") state = std::move(value);
  }
  if (!code) return std::unexpected(std::string("missing 'code' in callback"));
  if (!state) return std::unexpected(std::string("missing 'state' in callback"));
  return CallbackParams{std::move(*code), std::move(*state)};
}

void handle_deep_link(const shell::AppHandlePtr& app, std::string_view url) {
  auto parsed = base::parse_url(url);
  if (!parsed || !is_auth_callback(*parsed)) {
    // The link can carry a sign-in code, so it goes through the log helper and is not printed as
    // it came.
    log_line("[auth] unknown deep-link route: " + shell::link_for_log(url));
    return;
  }
  // A link without a query is treated like an empty one and ends in the message about the missing
  // code.
  auto params = callback_params(parsed->query.value_or(""));
  if (!params) return report_failure(app, "[auth] oauth exchange failed: ", params.error());
  if (auto done = complete_oauth_exchange_from_params(app, params->code, params->state, std::nullopt); !done)
    report_failure(app, "[auth] oauth exchange failed: ", done.error());
}

void deep_link_router(shell::AppRef app, std::string url) {
  // A link that arrives once the app is gone is dropped without a log line.
  if (auto strong = app.lock()) handle_deep_link(strong, url);
}

}  // namespace auth
