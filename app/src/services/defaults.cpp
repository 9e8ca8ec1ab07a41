// Inert defaults for the services that later modules fill in. Each answers the way a build without
// that module should: loops return, commands say they are not available.
#include <cstdio>
#include <cstdlib>

#include "services/account.hpp"
#include "services/sidecar.hpp"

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

namespace kb_sync {
void sync_loop(shell::AppHandlePtr) {}
}  // namespace kb_sync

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
