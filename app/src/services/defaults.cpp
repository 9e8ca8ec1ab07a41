// Inert defaults for the services that later modules fill in. Each answers the way a build without
// that module should: loops return, commands say they are not available.
#include <cstdio>
#include <cstdlib>

#include "services/account.hpp"
#include "services/sidecar.hpp"
#include "shell/redact.hpp"

namespace {
std::unexpected<std::string> unavailable(std::string_view command) {
  return std::unexpected(std::string(command) + ": not available in this build");
}
}  // namespace

namespace sidecar {

base::Result<void> SidecarHandle::write_frame(const std::string&) {
  return std::unexpected(std::string("sidecar stdin unavailable (daemon not running?)"));
}

}  // namespace sidecar

namespace auth {
void refresh_loop(shell::AppHandlePtr) {}
void device_id_watchdog() {}
void deep_link_router(shell::AppHandlePtr, std::string url) {
  // Sign-in callbacks carry one-time codes: the log keeps only their lengths.
  std::fprintf(stderr, "[auth] unknown deep-link route: %s\n", shell::redact_url_query(url).c_str());
}
base::Result<base::Json> sign_in(const shell::AppHandlePtr&, PkceState&) { return unavailable("sign_in"); }
base::Result<base::Json> cancel_sign_in(PkceState& pkce) {
  std::lock_guard lock(pkce.mutex);
  pkce.verifier.reset();
  pkce.state.reset();
  std::fprintf(stderr, "[auth] sign_in cancelled — pending PKCE state cleared\n");
  return nullptr;
}
base::Result<base::Json> sign_out(const shell::AppHandlePtr&) { return unavailable("sign_out"); }
base::Result<base::Json> sign_out_scoped(const shell::AppHandlePtr&, const std::string&) {
  return unavailable("sign_out_scoped");
}
base::Result<base::Json> reset_device_identity(const shell::AppHandlePtr&) {
  return unavailable("reset_device_identity");
}
base::Result<base::Json> get_auth_status() {
  return base::Json{{"authed", false}, {"user_id", nullptr}, {"device_id", nullptr}, {"expires_at", nullptr}};
}
}  // namespace auth

namespace kb_sync {
void sync_loop(shell::AppHandlePtr) {}
}  // namespace kb_sync

namespace session_status {
base::Result<base::Json> get_session_status() { return std::unexpected(std::string("not signed in")); }
}  // namespace session_status

namespace system_check {
base::Result<base::Json> run_system_check(const shell::AppHandlePtr&, const std::string&) {
  return unavailable("run_system_check");
}
}  // namespace system_check

namespace reports {
base::Result<base::Json> upload_report(const std::string&, const std::string&, const std::string&) {
  return std::unexpected(std::string("not signed in — report saved locally only"));
}
base::Result<base::Json> flush_pending_reports(const shell::AppHandlePtr&) {
  return base::Json("no pending reports");
}
}  // namespace reports
