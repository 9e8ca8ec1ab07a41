#pragma once
// Signing out and the device identity. A sign-out tells the service (best effort, 5 s), removes the
// session's keychain items on this machine in every case and emits `auth-changed`; only one runs at
// a time. The device identity ("hud-" + a random UUID) is made when first needed, survives
// sign-outs and launches, and is removed only by `reset_device_identity`.

#include <chrono>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace auth {

// "all" only for exactly "all"; everything else signs out this device.
std::string_view server_scope(std::string_view scope);

// Commands. They answer null; nothing here fails the caller.
base::Result<base::Json> sign_out(const shell::AppHandlePtr& app);
base::Result<base::Json> sign_out_scoped(const shell::AppHandlePtr& app, const std::string& scope);
base::Result<base::Json> reset_device_identity(const shell::AppHandlePtr& app);

// POST /auth/sign-out-desktop with the stored access token; every outcome is only logged, and
// without a stored token nothing is sent.
void notify_server_sign_out(std::string_view scope);
// The log line for a service answer (nothing for 404).
std::string sign_out_outcome_line(long status, std::string_view scope);

// Deletes the seven session items (device_id stays), ignoring each failure.
void wipe_session_tokens();
void wipe_session_tokens_async();

// The stored device identity, or a new one made and stored. Errors are the keychain's.
base::Result<std::string> ensure_device_id();
// "hud-" + a version 4 UUID in lower-case hex (40 characters).
std::string make_device_id();

// Makes sure the identity exists shortly after start-up without ever blocking it: the keychain call
// runs on a worker thread, and after `limit` the watchdog logs and gives up waiting.
void device_id_watchdog(std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace auth
