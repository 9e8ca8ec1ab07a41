#pragma once
// The desktop app's entry: the IPC trace wrapper around the command dispatcher, the three callbacks
// through which the outside world reaches the running app (run events, a second launch, opened
// URLs), the setup hook that turns a built app into a running desktop shell, and the dedicated
// thread that builds the application context.
//
// Everything here is written against shell::AppHandle, so it runs the same on the real shell and
// on shell::testing::FakeApp.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"
#include "shell/invoke.hpp"

namespace sidecar {
class SidecarHandle;
}
namespace sidecar_zarn {
class ZarnSidecarHandle;
}

namespace entry {

// --- IPC trace ----------------------------------------------------------------------------------

// True only for exactly "1" (null, "", "0", "true", "1 " all leave the trace off).
bool ipc_trace_enabled(const char* value);

// With the trace on, every call records "ipc"/"HANDLER got <name>" before the inner handler and
// "ipc"/"HANDLER returned true|false" after it; with it off the call goes straight through.
shell::InvokeHandler wrap_ipc_trace(shell::InvokeHandler inner, bool trace);

// --- Callbacks ----------------------------------------------------------------------------------

// Exit: shuts the audio daemon down, then the engine (each only when registered). Reopen: shows
// the HUD and its companions and removes the desktop restore link. Anything else: nothing.
void on_run_event(const shell::AppHandlePtr& app, shell::RunEvent event);

// "[single-instance] second launch prevented, argv=[...]" (URL query values redacted), then the
// same restore as a reopen.
void on_second_launch(const shell::AppHandlePtr& app, std::vector<std::string> argv, std::string cwd);

// Starts the sign-in router for one opened URL (detached; nothing waits for it).
using RouterSpawner = std::function<void(shell::AppHandlePtr app, std::string url)>;
RouterSpawner default_router_spawner();

// The payload of "deep-link://new-url": a JSON array of absolute URLs (or its JSON text). For each
// URL in order: log "[deep-link] received: " (query values redacted), emit `deep-link-received`
// with the serialized URL, spawn the router. Anything else in the payload: nothing at all.
void on_opened_urls(const shell::AppHandlePtr& app, const base::Json& payload, const RouterSpawner& spawn_router);

// Rust-style debug form of a list of texts: ["a", "b\"c"].
std::string debug_list(const std::vector<std::string>& items);

// Parses an absolute URL and returns its serialized form (scheme lower-cased; for http, https, ws,
// wss and ftp the host lower-cased and an empty path written as "/"); nullopt when it is not one.
std::optional<std::string> serialize_absolute_url(std::string_view text);

// --- Setup --------------------------------------------------------------------------------------

// The services the setup hook starts, in the order it starts them. Defaults call the real modules;
// tests replace single entries to watch the order and the arguments.
struct SetupServices {
  std::function<std::expected<void, std::string>(shell::AppHandlePtr)> start_heartbeat;
  std::function<void(const shell::AppHandlePtr&)> log_sink;
  std::function<void(const std::filesystem::path& local_data_dir)> override_files;
  std::function<void(const shell::AppHandlePtr&, bool show)> set_desktop_restore;
  std::function<void()> create_engine_token;
  std::function<void(shell::AppHandlePtr)> start_update_task;
  std::function<std::shared_ptr<sidecar::SidecarHandle>(const shell::AppHandlePtr&)> start_daemon_supervisor;
  std::function<std::shared_ptr<sidecar_zarn::ZarnSidecarHandle>(const shell::AppHandlePtr&,
                                                                 std::optional<std::filesystem::path> kb_dir)>
      spawn_engine_supervisor;
  std::function<void(shell::AppHandlePtr)> start_refresh_loop;
  std::function<void(shell::AppHandlePtr)> start_kb_sync_loop;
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
base::Result<void> setup(const shell::AppHandlePtr& app, const SetupServices& services);

// --- Context thread -----------------------------------------------------------------------------

struct ThreadFailure {
  enum class Kind { not_created, panicked };
  Kind kind;
  std::string message;
};

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it. An exception escaping
// `body` comes back as `panicked`; a thread that cannot be created as `not_created`.
template <class T>
std::expected<T, ThreadFailure> run_on_stack_thread(std::function<T()> body, std::size_t stack_bytes,
                                                    const char* name);

namespace detail {
std::expected<void, ThreadFailure> run_on_stack_thread(std::function<void()> body, std::size_t stack_bytes,
                                                       const char* name);
}

template <class T>
std::expected<T, ThreadFailure> run_on_stack_thread(std::function<T()> body, std::size_t stack_bytes,
                                                    const char* name) {
  std::optional<T> value;
  auto ran = detail::run_on_stack_thread([&] { value.emplace(body()); }, stack_bytes, name);
  if (!ran) return std::unexpected(ran.error());
  return std::move(*value);
}

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

}  // namespace entry
