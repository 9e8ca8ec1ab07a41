#pragma once
// The setup hook that turns a built app into a running desktop shell, with the services it starts
// in order (each replaceable in tests).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/app.hpp"
#include "sonavox_lib/callbacks.hpp"

namespace sidecar {
class SidecarHandle;
}
namespace sidecar_zarn {
class ZarnSidecarHandle;
}

namespace sonavox_lib {

// The services the setup hook starts, in the order it starts them. Defaults call the real modules;
// tests replace single entries to watch the order and the arguments.
struct SetupServices {
  template <class T>
  using Started = std::expected<std::shared_ptr<T>, std::string>;
  std::function<std::expected<void, std::string>(shell::AppRef)> start_heartbeat;
  std::function<void(const shell::AppHandlePtr&)> log_sink;
  std::function<void(const std::filesystem::path& local_data_dir)> override_files;
  std::function<void(const shell::AppHandlePtr&, bool show)> set_desktop_restore;
  std::function<void()> create_engine_token;
  // Long-lived tasks and threads get the app weakly; the supervisors fail only when their thread
  // cannot be created ("failed to spawn thread: ...").
  std::function<void(shell::AppRef)> start_update_task;
  std::function<Started<sidecar::SidecarHandle>(const shell::AppHandlePtr&)> start_daemon_supervisor;
  std::function<Started<sidecar_zarn::ZarnSidecarHandle>(const shell::AppHandlePtr&,
                                                         std::optional<std::filesystem::path> kb_dir)>
      spawn_engine_supervisor;
  std::function<void(shell::AppRef)> start_refresh_loop;
  std::function<void(shell::AppRef)> start_kb_sync_loop;
  std::function<void(shell::Window& hud)> protect_hud;
  std::function<void(shell::Window& hud)> size_hud;
  std::function<void(const shell::AppHandlePtr&, shell::Window& hud)> register_hud_window_events;
  std::function<void(shell::Window& hud)> promote_hud;
  std::function<void()> device_id_watchdog;  // thread body
  std::function<void(std::optional<std::filesystem::path> bundle)> boot_maintenance;
  RouterSpawner spawn_router;
  std::function<void(const shell::AppHandlePtr&, shell::Window& hud)> final_hud_settings;
};
SetupServices default_setup_services();

// The setup hook: runs once on the main thread. Errors stop the program: "hud window missing",
// "failed to spawn thread: <cause>".
shell::Result<void> setup(const shell::AppHandlePtr& app, const SetupServices& services);

// Fatal start-up failures end the process with this status.
inline constexpr int kFatalExit = 101;

// `setup` as the app runs it: an error is printed on stderr and ends the app through its event loop
// with kFatalExit, so the run-event handler still stops what setup had started.
void setup_or_exit(const shell::AppHandlePtr& app, const SetupServices& services);

}  // namespace sonavox_lib
