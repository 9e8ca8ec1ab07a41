#pragma once
// The audio-daemon supervisor: launches `sonavoxd`, relays its frames and its stderr as
// `sidecar-event`, restarts it with back-off and gives up after repeated failures.
//
// Locks: the three mutex cells are never held two at a time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app_runtime/thread.hpp"
#include "process/child.hpp"
#include "shell/app.hpp"
#include "sidecar/app_ref.hpp"
#include "sidecar/sidecar.hpp"

namespace sidecar {

struct SidecarCells {
  std::mutex child_mutex;
  std::optional<process::Child> child;
  std::mutex stdin_mutex;
  std::optional<process::Fd> stdin_fd;
  std::mutex stop_mutex;
  bool stop = false;
  std::atomic<bool> restart_pending{false};
  // Set while the supervisor holds a daemon outside `child` (being launched, or being reaped).
  std::mutex hand_mutex;
  std::condition_variable hand_cleared;
  bool in_hand = false;

  bool stopped() {
    std::lock_guard lock(stop_mutex);
    return stop;
  }
};

// Delays and launch rules shared by both supervisors.
inline constexpr std::chrono::milliseconds initial_backoff{500};
inline constexpr std::chrono::milliseconds max_backoff{10'000};
inline constexpr std::chrono::milliseconds fast_exit_limit{5'000};
inline constexpr int give_up_fast_exits = 5;
inline constexpr int give_up_spawn_errors = 10;
inline std::chrono::milliseconds next_backoff(std::chrono::milliseconds delay) {
  return std::min(delay * 2, max_backoff);
}

struct DaemonLaunch {
  std::string program;
  std::vector<std::string> args;
  std::string ws_url;
};

// Works out what to run: `SIDECAR_CMD` split on white space, else the daemon in the resources.
std::expected<DaemonLaunch, std::string> resolve_daemon(const shell::AppHandlePtr& app);

// One launch attempt (`spawn_one`): logs the launching line and starts the daemon with its two
// connection variables and three pipes.
std::expected<process::Child, std::string> spawn_one(const shell::AppHandlePtr& app);

// What the loop needs from the outside, replaceable in tests.
struct SupervisorDeps {
  std::function<std::expected<process::Child, std::string>()> launch;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds reap_limit{10'000};
  app_runtime::ThreadStarter start_thread = app_runtime::spawn_thread;
};

// The loop; returns when stopped or after giving up.
void supervise_daemon(AppRef app, std::shared_ptr<SidecarCells> cells, SupervisorDeps deps);

// Polls every 100 ms up to `limit`; nothing when the child still runs or polling failed (logged).
std::optional<process::ExitStatus> wait_with_timeout(process::Child& child, std::chrono::milliseconds limit);

// Emits `payload` (a JSON text) on `sidecar-event`, logging a failure.
void emit_event(const AppRef& app, const std::string& payload);

// The handle the shell registers; owns nothing but the shared cells.
class DaemonHandle final : public SidecarHandle {
 public:
  explicit DaemonHandle(std::shared_ptr<SidecarCells> cells,
                        std::chrono::milliseconds reap_limit = std::chrono::seconds(10))
      : m_cells(std::move(cells)), m_reap_limit(reap_limit) {}
  void shutdown() override;
  base::Result<void> write_frame(const std::string& json) override;
  void restart() override;
  const std::shared_ptr<SidecarCells>& cells() const { return m_cells; }

 private:
  std::shared_ptr<SidecarCells> m_cells;
  std::chrono::milliseconds m_reap_limit;
};

// Starts the loop on a detached thread. Error: "failed to spawn thread: <cause>".
std::expected<std::shared_ptr<DaemonHandle>, std::string> start_daemon_supervisor(const shell::AppHandlePtr& app,
                                                                                  SupervisorDeps deps);

}  // namespace sidecar
