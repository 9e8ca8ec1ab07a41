#pragma once
// The answer-engine supervisor: waits for a signed-in user, builds the engine's environment,
// launches one engine, watches it, reports its exit on `zarn-sidecar-event` and launches again with
// back-off, giving up after repeated failures.
//
// Locks: no two are ever held together.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "app_runtime/thread.hpp"
#include "process/child.hpp"
#include "shell/app.hpp"
#include "sidecar/app_ref.hpp"
#include "sidecar_zarn/sidecar_zarn.hpp"

namespace sidecar_zarn {

struct ZarnCells {
  std::mutex child_mutex;
  std::optional<process::Child> child;
  std::atomic<std::uint32_t> pid{0};
  std::mutex stop_mutex;
  bool stop = false;
  // The engine the supervisor waits on, for a kill "by pid": dropped before the engine is reaped,
  // so a kill can never reach a process that reused its pid or its process group's id.
  std::mutex watched_mutex;
  std::optional<process::ChildSignal> watched;

  bool stopped() {
    std::lock_guard lock(stop_mutex);
    return stop;
  }

  // One cause, one restart: the native listeners restart the engine for every sign-in, sign-out
  // and token refresh, and the page asks for a restart on the same events. The page's ask while
  // such a restart is under way (no engine launched since), or within `restart_window` of the
  // launch that ended it, is that repeat: the engine was started from the new session.
  std::chrono::milliseconds restart_window{5000};
  void session_restart_asked();
  bool repeats_session_restart(std::chrono::steady_clock::time_point now);
  // The supervisor launched an engine at `at`: a session restart under way is served by it.
  void launched(std::chrono::steady_clock::time_point at);

 private:
  std::mutex m_restart_mutex;
  bool m_restart_pending = false;
  std::optional<std::chrono::steady_clock::time_point> m_restart_launch;
};

struct EngineCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
};

// `ZARN_COPILOT_CMD`, else the staged bundle's bun with server.ts, else a developer checkout.
std::expected<EngineCommand, std::string> choose_command(const shell::AppHandlePtr& app);

// Frees the port, chooses the command and starts the engine with `env` on top of the app's own.
std::expected<process::Child, std::string> spawn_one(const shell::AppHandlePtr& app, process::EnvList env);

struct EngineDeps {
  std::optional<std::filesystem::path> kb_root;
  std::function<std::optional<std::filesystem::path>()> stage;
  std::function<std::optional<std::string>()> user_id;
  std::function<process::EnvList(const std::optional<std::filesystem::path>&,
                                 const std::optional<std::filesystem::path>&,
                                 const std::optional<std::filesystem::path>&)>
      build_env;
  std::function<std::expected<process::Child, std::string>(process::EnvList)> launch;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<void()> healthcheck;  // run on a thread of its own per launch
  std::chrono::milliseconds token_wait{3000};
  app_runtime::ThreadStarter start_thread = app_runtime::spawn_thread;
};

// The personal and common knowledge-base tiers under `root`, each only when its embeddings.bin exists.
std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>> kb_tiers(
    const std::optional<std::filesystem::path>& root, const std::optional<std::string>& user_id);

void supervise_engine(sidecar::AppRef app, std::shared_ptr<ZarnCells> cells, EngineDeps deps);

class EngineHandle final : public ZarnSidecarHandle {
 public:
  explicit EngineHandle(std::shared_ptr<ZarnCells> cells) : m_cells(std::move(cells)) {}
  void restart() override;
  void restart_for_session_change() override;
  void shutdown() override;
  const std::shared_ptr<ZarnCells>& cells() const { return m_cells; }

 private:
  void kill_running(const char* what);
  void kill_by_pid(const char* what);
  std::shared_ptr<ZarnCells> m_cells;
};

// The live dependencies for `app`.
EngineDeps live_deps(const sidecar::AppRef& app, std::optional<std::filesystem::path> kb_root);

// Starts the loop on a thread of its own and registers its cells for `current_engine_pid`.
// Error: "failed to spawn thread: <cause>".
std::expected<std::shared_ptr<EngineHandle>, std::string> start_engine_supervisor(const shell::AppHandlePtr& app,
                                                                                  EngineDeps deps);

// The pid of the engine the app's supervisor is waiting on, 0 when none.
std::uint32_t current_engine_pid();

}  // namespace sidecar_zarn
