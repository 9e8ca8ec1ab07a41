/*
 * Runs the start-up sequence through a table of functions: default_setup_services fills it with
 * the real modules, and setup calls the entries in a fixed order. The first failure returns at
 * once and leaves running what had already started; setup_or_exit then turns that error into an
 * exit request. The handles of the two supervisors become managed state of the app, which is where
 * the event listeners look up the engine later. Listeners and long-lived tasks hold the app weakly
 * and do nothing once it is gone.
 */
#include "sonavox_lib/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app_runtime/runtime.hpp"
#include "app_runtime/thread.hpp"
#include "auth/sign_out.hpp"
#include "auth/tokens.hpp"
#include "boot_maintenance/boot_maintenance.hpp"
#include "boot_trace/boot_trace.hpp"
#include "hud_windows/desktop_restore.hpp"
#include "hud_windows/hud.hpp"
#include "kb_sync/kb_sync.hpp"
#include "logsink/logsink.hpp"
#include "overrides/overrides.hpp"
#include "sidecar/sidecar.hpp"
#include "sidecar_zarn/sidecar_zarn.hpp"
#include "updater/updater.hpp"
#include "zarn_ws_token/zarn_ws_token.hpp"

namespace sonavox_lib {
namespace {

void trace(std::string_view detail) { boot_trace::step("setup", detail); }

// An unset variable counts as off, and so does any other spelling, such as "true" or "01".
bool env_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string_view(value) == "1";
}

// Sign-in changes and token refreshes restart the engine so that it launches with the current
// access token from the keychain.
void restart_engine_on(const shell::AppHandlePtr& app, std::string event, std::string line) {
  // A shared pointer captured by the listener would keep the app alive for as long as the listener
  // exists.
  std::weak_ptr<shell::AppHandle> weak = app;
  app->listen(std::move(event), [weak, line = std::move(line)](const base::Json&) {
    auto strong = weak.lock();
    if (!strong) return;
    // Looked up at each event, not captured once: with no engine registered the event is dropped
    // before anything is logged.
    auto engine = strong->try_state<sidecar_zarn::ZarnSidecarHandle>();
    if (!engine) return;
    std::fprintf(stderr, "%s\n", line.c_str());
    engine->restart_for_session_change();
  });
}

}  // namespace

SetupServices default_setup_services() {
  SetupServices s;
  s.start_heartbeat = [](shell::AppRef app) { return boot_trace::start_heartbeat(std::move(app)); };
  s.log_sink = logsink::run_setup_step;
  s.override_files = [](const std::filesystem::path& dir) { overrides::apply(overrides::read_override_files(dir)); };
  s.set_desktop_restore = desktop_restore::set_desktop_restore_impl;
  // Called only so that the token exists from here on; the value itself is not needed.
  s.create_engine_token = [] { (void)zarn_ws_token::token(); };
  s.start_update_task = [](shell::AppRef app) {
    app_runtime::spawn_long("updater", [app = std::move(app)] { updater::update_task(app); });
  };
  s.start_daemon_supervisor = sidecar::start_supervisor;
  s.spawn_engine_supervisor = sidecar_zarn::spawn;
  s.start_refresh_loop = [](shell::AppRef app) {
    // The loop's starter takes a shared pointer, so the weak one is locked first; if the app has
    // already gone, no loop starts.
    if (auto strong = app.lock()) auth::start_refresh_loop(strong);
  };
  s.start_kb_sync_loop = [](shell::AppRef app) {
    if (auto strong = app.lock()) kb_sync::start_sync_loop(strong);
  };
  s.protect_hud = hud_windows::protect_hud_content;
  s.size_hud = hud_windows::size_hud;
  s.register_hud_window_events = hud_windows::register_hud_window_events;
  s.promote_hud = hud_windows::promote_hud_to_panel;
  s.device_id_watchdog = [] { auth::device_id_watchdog(); };
  s.boot_maintenance = boot_maintenance::spawn;
  s.spawn_router = default_router_spawner();
  s.final_hud_settings = hud_windows::apply_final_hud_settings;
  return s;
}

base::Result<void> setup(const shell::AppHandlePtr& app, const SetupServices& services) {
  trace("entered");

  // With the variable unset the heartbeat is never started, so it cannot stop the start-up.
  if (env_is_one("OD_TRACE_MAINTHREAD"))
    if (auto started = services.start_heartbeat(app); !started) return std::unexpected(started.error());

  services.log_sink(app);

  // The override statics are filled here, before any supervisor or loop that reads them starts.
  auto local_data = app->app_local_data_dir();
  // A missing data directory is not fatal: the overrides are skipped here, and the engine is later
  // spawned without a kb directory.
  if (local_data) services.override_files(*local_data);
  trace("region files read; resolving window");

  auto hud = app->get_window("hud");
  // Checked before the supervisors start, so a missing window ends the start-up with neither the
  // daemon nor the engine launched.
  if (!hud) return std::unexpected(std::string("hud window missing"));

  services.set_desktop_restore(app, false);
  // Made before either child exists: the daemon, the engine and the display URL share it.
  services.create_engine_token();

  if (env_is_one("SVC_UPDATER_ENABLED")) services.start_update_task(app);

  trace("spawning sonavoxd supervisor");
  auto daemon = services.start_daemon_supervisor(app);
  if (!daemon) return std::unexpected(daemon.error());
  // Stored before the engine is spawned, so that if the engine fails the daemon's handle can still
  // be reached through the app.
  app->manage<sidecar::SidecarHandle>(*daemon);

  std::optional<std::filesystem::path> kb_dir;
  // A data directory of /data/app gives /data/app/kb.
  if (local_data) kb_dir = *local_data / "kb";
  trace("spawning bun sidecar supervisor");
  auto engine = services.spawn_engine_supervisor(app, kb_dir);
  if (!engine) return std::unexpected(engine.error());
  app->manage<sidecar_zarn::ZarnSidecarHandle>(*engine);

  trace("spawning refresh_loop on async runtime");
  services.start_refresh_loop(app);
  trace("spawning kb_sync loop");
  services.start_kb_sync_loop(app);

  trace("content protection");
  services.protect_hud(*hud);
  trace("sizing window");
  services.size_hud(*hud);
  services.register_hud_window_events(app, *hud);
  services.promote_hud(*hud);

  if (auto started = app_runtime::spawn_thread(services.device_id_watchdog); !started)
    return std::unexpected(started.error());

  services.boot_maintenance(boot_maintenance::running_bundle_path());

  std::weak_ptr<shell::AppHandle> weak = app;
  // The spawner is copied into the listener because the listener outlives this call and must not
  // refer back to `services`.
  app->listen("deep-link://new-url", [weak, spawn_router = services.spawn_router](const base::Json& payload) {
    if (auto strong = weak.lock()) on_opened_urls(strong, payload, spawn_router);
  });
  // Registered after the engine's handle is managed, so the listener can find it from the first
  // event on.
  restart_engine_on(app, "auth-changed", "[auth] auth-changed → restarting zarn-copilot for fresh JWT");
  restart_engine_on(app, "token-refreshed", "[auth] token-refreshed → restarting zarn-copilot for fresh JWT");

  services.final_hud_settings(app, *hud);
  trace("RETURNED");
  return {};
}

void setup_or_exit(const shell::AppHandlePtr& app, const SetupServices& services) {
  if (auto ready = setup(app, services); !ready) {
    // Start-up cannot go on. Ending through the event loop lets the run-event handler stop any
    // child process that setup had already started.
    std::fprintf(stderr, "%s\n", ready.error().c_str());
    // The error goes no further than this: the caller gets no result and learns of the failure
    // only through the exit status.
    app->exit(kFatalExit);
  }
}

}  // namespace sonavox_lib
