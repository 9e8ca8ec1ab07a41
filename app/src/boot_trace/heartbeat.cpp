#include "boot_trace/boot_trace.hpp"

#include <thread>

#include "app_runtime/thread.hpp"

namespace boot_trace {

void run_heartbeat(const shell::AppRef& app, HeartbeatOptions options) {
  for (int n = 1; n <= options.probes; ++n) {
    std::this_thread::sleep_for(options.interval);
    step("mainthread", "post " + std::to_string(n));
    // A post line without its beat line, or a late beat, shows that the main thread was busy.
    auto strong = app.lock();
    if (!strong || !strong->run_on_main_thread([n] { step("mainthread", "beat " + std::to_string(n)); })) return;
  }
}

std::expected<void, std::string> start_heartbeat(shell::AppRef app, HeartbeatOptions options) {
  return app_runtime::spawn_thread([app = std::move(app), options] { run_heartbeat(app, options); });
}

}  // namespace boot_trace
