#pragma once
// The browser sign-in as it stands in this build: the state of the flow in progress, registered
// as managed state before the app is built, its cancellation, and the router that opened URLs
// reach.

#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace auth {

// The sign-in flow in progress (at most one).
struct PkceState {
  std::mutex mutex;
  std::optional<std::string> verifier;
  std::optional<std::string> state;
};

// `cancel_sign_in`: forgets the pending flow and logs it. Never fails.
base::Result<base::Json> cancel_sign_in(PkceState& pkce);

// The sign-in router for one opened URL (an async task body). This build knows no route: every
// URL is logged as unknown, with its query values redacted.
void deep_link_router(shell::AppHandlePtr app, std::string url);

}  // namespace auth
