#pragma once
// Browser sign-in with PKCE. `sign_in` opens the web app's login page in the person's browser; the
// authorization code comes back either to a loopback server of this flow (auth_loopback) or
// through the app's URL scheme as "sonavox://auth-callback?code=…&state=…" (a deep link). The code
// is exchanged at the service for a token pair, which goes to the keychain, and `auth-changed`
// tells the rest of the app. At most one flow is pending.
//
// Nothing secret is logged: codes, states, verifiers and tokens appear as lengths only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth_loopback/loopback.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/url.hpp"
#include "shell/app.hpp"

namespace auth {

struct PendingAuth {
  std::string code_verifier;  // 43 characters
  std::string state;          // 22 characters
  std::string login_url;
  std::uint64_t started_at = 0;  // Unix seconds
  // Stops the flow's loopback server (empty on the URL-scheme road). A flow that is cancelled or
  // replaced takes its server down with it, so no port keeps waiting for a sign-in nobody wants.
  std::function<void()> stop_server;
};

// The sign-in flow in progress, registered as managed state before the app is built. The lock is
// held only for short read-modify steps, never across a call.
struct PkceState {
  std::mutex mutex;
  std::optional<PendingAuth> pending;
};

inline constexpr std::string_view kSchemeRedirect = "sonavox://auth-callback";

struct SignInOptions {
  std::chrono::milliseconds callback_wait{std::chrono::seconds(300)};
  std::chrono::seconds debounce{60};
  auth_loopback::Options loopback;
};

// The command `sign_in`: {login_url, browser_opened}, or "bad app url: <cause>". A call within the
// debounce time of a pending flow answers that flow's address and starts nothing.
base::Result<base::Json> sign_in(const shell::AppHandlePtr& app, PkceState& pkce, const SignInOptions& options = {});

// The command `cancel_sign_in`: drops the pending flow and stops its loopback server; null.
base::Result<base::Json> cancel_sign_in(PkceState& pkce);

// Checks the callback's state against the pending flow's and takes the flow (a callback with another
// state leaves it pending; once taken it is gone, whatever happens next), exchanges the code and
// stores the session; emits `auth-changed`. The PkceState is the app's managed one.
base::Result<void> complete_oauth_exchange_from_params(const shell::AppHandlePtr& app, const std::string& code,
                                                       const std::string& state,
                                                       const std::optional<std::string>& redirect_uri);

// A URL opened through the app's scheme: sign-in callbacks are exchanged (a failure is logged and
// emitted as `auth-error`), anything else is logged as an unknown route.
void handle_deep_link(const shell::AppHandlePtr& app, std::string_view url);
// The opened-URL handler's task body; it holds the app weakly until it runs.
void deep_link_router(shell::AppRef app, std::string url);

// --- Pure pieces ---------------------------------------------------------------------------------

// Host "auth-callback", or the path without its leading "/" being "auth-callback".
bool is_auth_callback(const base::Url& url);
// The callback's code and state from a form-encoded query (a repeated key: the last counts).
// Errors: "missing 'code' in callback", "missing 'state' in callback".
base::Result<auth_loopback::CallbackParams> callback_params(std::string_view query);

// The code-exchange body: keys in alphabetical order, "redirect_uri" only for a loopback flow.
base::Json exchange_body(std::string_view code, std::string_view verifier, std::string_view device_id,
                         const std::optional<std::string>& redirect_uri);

}  // namespace auth
