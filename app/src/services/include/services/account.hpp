#pragma once
// The account, cloud sync and preflight services that the shell's setup and commands call. Filled
// in by their own modules; until then these are inert defaults: loops that return at once and
// commands that answer "<command>: not available in this build".

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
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

base::Result<base::Json> sign_in(const shell::AppHandlePtr& app, PkceState& pkce);
base::Result<base::Json> cancel_sign_in(PkceState& pkce);
base::Result<base::Json> sign_out(const shell::AppHandlePtr& app);
base::Result<base::Json> sign_out_scoped(const shell::AppHandlePtr& app, const std::string& scope);
base::Result<base::Json> reset_device_identity(const shell::AppHandlePtr& app);
base::Result<base::Json> get_auth_status();

}  // namespace auth

namespace kb_sync {
void sync_loop(shell::AppHandlePtr app);  // long-lived async task body
}

namespace session_status {
base::Result<base::Json> get_session_status();
}

namespace system_check {
base::Result<base::Json> run_system_check(const shell::AppHandlePtr& app, const std::string& audio_mode);
}

namespace reports {
// The reports folder: the shell's log folder, created with its parents.
base::Result<std::filesystem::path> resolve_reports_dir(const shell::AppHandlePtr& app);
base::Result<base::Json> upload_report(const std::string& log_path, const std::string& html_path,
                                               const std::string& reason);
base::Result<base::Json> flush_pending_reports(const shell::AppHandlePtr& app);
}  // namespace reports
