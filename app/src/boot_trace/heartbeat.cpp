#include "boot_trace/boot_trace.hpp"

#include <system_error>
#include <thread>

namespace boot_trace {

void run_heartbeat(const shell::AppHandlePtr& app, HeartbeatOptions options) {
  for (int n = 1; n <= options.probes; ++n) {
    std::this_thread::sleep_for(options.interval);
    step("mainthread", "post " + std::to_string(n));
    // A post line without its beat line, or a late beat, shows that the main thread was busy.
    auto posted = app->run_on_main_thread([n] { step("mainthread", "beat " + std::to_string(n)); });
    if (!posted) return;
  }
}

std::expected<void, std::string> start_heartbeat(shell::AppHandlePtr app, HeartbeatOptions options) {
  try {
    std::thread([app = std::move(app), options] { run_heartbeat(app, options); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected("failed to spawn thread: " + std::string(e.what()));
  }
  return {};
}

}  // namespace boot_trace
