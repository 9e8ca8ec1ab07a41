#pragma once
// The account, cloud sync and preflight services that the shell's setup and commands call. Filled
// in by their own modules; until then these are inert defaults: loops that return at once and
// commands that answer "<command>: not available in this build".

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "services/result.hpp"
#include "shell/app.hpp"

namespace auth {

// The sign-in flow in progress (at most one), registered as managed state before the app is built.
struct PkceState {
  std::mutex mutex;
  std::optional<std::string> verifier;
  std::optional<std::string> state;
};

void refresh_loop(shell::AppHandlePtr app);           // long-lived async task body
void device_id_watchdog();                             // thread body
void deep_link_router(shell::AppHandlePtr app, std::string url);  // async task body

services::Result<services::Json> sign_in(const shell::AppHandlePtr& app, PkceState& pkce);
services::Result<services::Json> cancel_sign_in(PkceState& pkce);
services::Result<services::Json> sign_out(const shell::AppHandlePtr& app);
services::Result<services::Json> sign_out_scoped(const shell::AppHandlePtr& app, const std::string& scope);
services::Result<services::Json> reset_device_identity(const shell::AppHandlePtr& app);
services::Result<services::Json> get_auth_status();

}  // namespace auth

namespace kb_sync {
void sync_loop(shell::AppHandlePtr app);  // long-lived async task body
}

namespace session_status {
services::Result<services::Json> get_session_status();
}

namespace system_check {
services::Result<services::Json> run_system_check(const shell::AppHandlePtr& app, const std::string& audio_mode);
}

namespace reports {
// The reports folder: the shell's log folder, created with its parents.
services::Result<std::filesystem::path> resolve_reports_dir(const shell::AppHandlePtr& app);
services::Result<services::Json> upload_report(const std::string& log_path, const std::string& html_path,
                                               const std::string& reason);
services::Result<services::Json> flush_pending_reports(const shell::AppHandlePtr& app);
}  // namespace reports
