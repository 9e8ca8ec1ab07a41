#include "sidecar/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/debug_quote.hpp"
#include "sidecar/frames.hpp"
#include "sidecar/log_forward.hpp"
#include "sidecar/text.hpp"
#include "zarn_ws_token/zarn_ws_token.hpp"

namespace sidecar {
namespace {

// How long a daemon killed after outliving its output may take to die.
constexpr std::chrono::seconds straggler_wait{5};

using namespace std::chrono_literals;
using base::Json;

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

void emit_daemon_log_batch(const AppRef& app, LogBatch lines) {
  // Keys in sorted order: the front end and the logs rely on this exact text.
  Json batch = Json::object();
  batch["lines"] = std::move(lines);
  batch["type"] = "daemon_log_batch";
  emit_event(app, batch.dump());
}

void forward_stderr(const AppRef& app, process::Fd pipe) {
  auto forwarded = forward_lines(std::move(pipe),
                                 {[](const std::string& line) { log_line("[daemon] " + line); },
                                  [app](LogBatch batch) { emit_daemon_log_batch(app, std::move(batch)); }});
  if (!forwarded) log_line("[sidecar] stderr forwarder: " + forwarded.error());
}

// Marks the stretch in which the supervisor holds a daemon the cells may not show: from before its
// launch (a shutdown then finds no daemon to stop) until it has been reaped after closing its output
// (the supervisor takes it out of the cells to wait for it). A shutdown waits for the stretch to
// end, so that the daemon is gone before the engine is stopped.
class DaemonInHand {
 public:
  explicit DaemonInHand(SidecarCells& cells) : m_cells(cells) { set(true); }
  ~DaemonInHand() { release(); }
  DaemonInHand(const DaemonInHand&) = delete;
  DaemonInHand& operator=(const DaemonInHand&) = delete;

  void release() {
    if (!m_held) return;
    set(false);
    m_cells.hand_cleared.notify_all();
  }

 private:
  void set(bool held) {
    std::lock_guard lock(m_cells.hand_mutex);
    m_cells.in_hand = m_held = held;
  }

  SidecarCells& m_cells;
  bool m_held = false;
};

bool wait_hand_cleared(SidecarCells& cells, std::chrono::milliseconds limit) {
  std::unique_lock lock(cells.hand_mutex);
  return cells.hand_cleared.wait_for(lock, limit, [&] { return !cells.in_hand; });
}

// A daemon that closed its output but outlived the reap wait must not keep capturing beside the
// next one: it is killed and reaped before the loop goes on.
void kill_straggler(process::Child& child) {
  log_line("[sidecar] killing daemon pid=" + std::to_string(child.pid()) + " that outlived its output");
  (void)child.kill();
  auto status = child.wait_for(straggler_wait, 100ms);
  if (!status || !*status)
    log_line("[sidecar] daemon pid=" + std::to_string(child.pid()) + " did not die after SIGKILL");
}

// Killed, waited for up to `limit`, then dropped: a child still unreaped by then goes to the
// process reaper (process::Child), so it never stays a zombie.
void kill_and_reap(std::optional<process::Child>& child, std::chrono::milliseconds limit) {
  if (!child) return;
  (void)child->kill();
  wait_with_timeout(*child, limit);
  child.reset();
}

// Closes the daemon's standard input and kills and reaps the daemon the cells hold, if any.
void stop_daemon(SidecarCells& cells, std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(cells.stdin_mutex);
    cells.stdin_fd.reset();
  }
  std::lock_guard lock(cells.child_mutex);
  std::optional<process::Child> child = std::exchange(cells.child, std::nullopt);
  kill_and_reap(child, limit);
}

// The daemon launched last, watched through a pidfd of its own: the next one starts only once it
// has ended, whoever killed or reaped it, so two daemons never capture side by side.
class PreviousDaemon {
 public:
  void watch(const process::Child& child) {
    m_pid = child.pid();
    m_pidfd.reset(child.pidfd() >= 0 ? ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0) : -1);
  }
  // Returns once the previous daemon has ended or the supervisor is stopped.
  void wait_gone(SidecarCells& cells) {
    if (!m_pidfd) return;
    for (int waited = 0;; ++waited) {
      pollfd p{m_pidfd.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 0 || cells.stopped()) break;
      if (waited == 10)
        log_line("[sidecar] waiting for daemon pid=" + std::to_string(m_pid) + " to end before launching");
    }
    m_pidfd.reset();
  }

 private:
  int m_pid = 0;
  process::Fd m_pidfd;
};

}  // namespace

void emit_event(const AppRef& app, const std::string& payload) {
  auto sent = with_app(app, base::Result<void>{},
                       [&](const shell::AppHandlePtr& a) { return a->emit("sidecar-event", Json(payload)); });
  if (!sent) log_line("[sidecar] emit failed: " + sent.error());
}

std::optional<process::ExitStatus> wait_with_timeout(process::Child& child, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto status = child.try_wait();
    if (!status) {
      log_line("[sidecar] try_wait error: " + status.error());
      return std::nullopt;
    }
    if (*status) return *status;
    if (std::chrono::steady_clock::now() >= deadline) {
      log_line("[sidecar] child did not reap within " + limit_text(limit) + "; giving up wait");
      return std::nullopt;
    }
    std::this_thread::sleep_for(100ms);
  }
}

std::expected<DaemonLaunch, std::string> resolve_daemon(const shell::AppHandlePtr& app) {
  DaemonLaunch launch;
  if (auto cmd = env_text("SIDECAR_CMD")) {
    auto words = split_whitespace(*cmd);
    if (words.empty()) return std::unexpected(std::string("SIDECAR_CMD is empty"));
    launch.program = words.front();
    launch.args.assign(words.begin() + 1, words.end());
  } else {
    auto resources = app->resource_dir();
    std::optional<std::filesystem::path> found;
    if (resources) {
      for (auto candidate : {*resources / "resources" / "sidecar" / "sonavoxd", *resources / "sidecar" / "sonavoxd"}) {
        std::error_code ec;
        if (std::filesystem::status(candidate, ec).type() != std::filesystem::file_type::not_found && !ec) {
          found = candidate;
          break;
        }
      }
    }
    if (!found)
      return std::unexpected(std::string(
          "audio daemon missing from the app bundle (expected at <resources>/resources/sidecar/sonavoxd). "
          "The build step that stages the daemon into the bundle (the sonavoxd target of the CMake build) did not run. "
          "Set SIDECAR_CMD to override."));
    launch.program = found->string();
  }
  if (auto url = env_text("SVC_ZARN_WS_URL")) launch.ws_url = *url;
  else launch.ws_url = "ws://localhost:" + std::to_string(zarn_ws_token::bun_port()) + "/ws?role=sidecar";
  return launch;
}

std::expected<process::Child, std::string> spawn_one(const shell::AppHandlePtr& app) {
  auto launch = resolve_daemon(app);
  if (!launch) return std::unexpected(launch.error());
  log_line("[sidecar] launching: " + launch->program + " " + base::debug_list(launch->args) +
           " (SVC_ZARN_WS_URL=" + launch->ws_url + ")");
  process::SpawnSpec spec{launch->program,
                          launch->args,
                          {{"SVC_ZARN_WS_URL", launch->ws_url}, {"SVC_ZARN_WS_TOKEN", zarn_ws_token::token()}}};
  // Called on the supervisor thread, which lives until the shutdown: the daemon never outlives
  // the app, however the app ends.
  spec.own_group = true;
  spec.die_with_starter = true;
  auto child = process::spawn(spec);
  if (!child) return std::unexpected("spawn " + launch->program + ": " + child.error());
  return child;
}

void supervise_daemon(AppRef app, std::shared_ptr<SidecarCells> cells, SupervisorDeps deps) {
  auto delay = initial_backoff;
  int spawn_errors = 0;
  int fast_exits = 0;
  PreviousDaemon previous;
  for (;;) {
    previous.wait_gone(*cells);
    if (cells->stopped()) return;
    DaemonInHand in_hand(*cells);
    auto launched_at = std::chrono::steady_clock::now();
    auto child = deps.launch();
    if (!child) {
      log_line("[sidecar] spawn failed: " + child.error());
      emit_event(app, Json{{"type", "error"}, {"component", "sidecar_spawn"}, {"message", child.error()}}.dump());
      if (++spawn_errors >= give_up_spawn_errors) {
        log_line("[sidecar] 10 consecutive spawn errors; giving up. Check binary presence + permissions.");
        emit_event(app, R"({"type":"sidecar_permanently_dead","reason":"too_many_spawn_fails"})");
        return;
      }
    } else {
      previous.watch(*child);
      auto in = std::exchange(child->stdin_pipe, std::nullopt);
      auto out = std::exchange(child->stdout_pipe, std::nullopt);
      auto err = std::exchange(child->stderr_pipe, std::nullopt);
      {
        std::lock_guard lock(cells->stdin_mutex);
        cells->stdin_fd.reset();
      }
      {
        std::lock_guard lock(cells->child_mutex);
        cells->child = std::move(*child);
      }
      {
        std::lock_guard lock(cells->stdin_mutex);
        cells->stdin_fd = std::move(in);
      }
      // A shutdown during the launch found no daemon to stop; this one must not run on.
      if (cells->stopped()) stop_daemon(*cells, deps.reap_limit);
      if (err) {
        auto started = deps.start_thread(
            [app, pipe = std::move(*err)]() mutable { forward_stderr(app, std::move(pipe)); });
        if (!started) {
          log_line("[sidecar] cannot start the stderr forwarder: " + started.error());
          return;
        }
      }
      if (out) {
        forward_frames(out->get(), [&app](std::string frame) {
          return with_app(app, base::Result<void>{}, [&](const shell::AppHandlePtr& a) {
            return a->emit("sidecar-event", Json(std::move(frame)));
          });
        });
        out.reset();
      }
      {
        std::lock_guard lock(cells->stdin_mutex);
        cells->stdin_fd.reset();
      }
      std::optional<process::Child> left;
      {
        std::lock_guard lock(cells->child_mutex);
        left = std::exchange(cells->child, std::nullopt);
      }
      if (!left) {
        cells->restart_pending.store(false);
        delay = initial_backoff;
      } else {
        auto status = wait_with_timeout(*left, deps.reap_limit);
        if (!status) kill_straggler(*left);
        int code = status ? status->code : -1;
        emit_event(app, Json{{"type", "sidecar_exit"}, {"code", code}}.dump());
        fast_exits = std::chrono::steady_clock::now() - launched_at < fast_exit_limit ? fast_exits + 1 : 0;
        left.reset();
        cells->restart_pending.store(false);
        if (fast_exits >= give_up_fast_exits) {
          log_line("[sidecar] 5 consecutive fast-exits; giving up. Investigate stderr for the root cause.");
          emit_event(app, R"({"type":"sidecar_permanently_dead","reason":"too_many_fast_exits"})");
          return;
        }
        spawn_errors = 0;
        delay = initial_backoff;
      }
    }
    in_hand.release();
    if (cells->stopped()) return;
    deps.sleep(delay);
    delay = next_backoff(delay);
  }
}

base::Result<void> DaemonHandle::write_frame(const std::string& json) {
  std::lock_guard lock(m_cells->stdin_mutex);
  if (!m_cells->stdin_fd) return std::unexpected(std::string("sidecar stdin unavailable (daemon not running?)"));
  return sidecar::write_frame(m_cells->stdin_fd->get(), json);
}

void DaemonHandle::restart() {
  if (m_cells->restart_pending.exchange(true)) return;
  {
    std::lock_guard lock(m_cells->stdin_mutex);
    m_cells->stdin_fd.reset();
  }
  std::lock_guard lock(m_cells->child_mutex);
  std::optional<process::Child> child = std::exchange(m_cells->child, std::nullopt);
  // With no daemon held (between launches, or one the supervisor is already reaping) a new one
  // comes anyway; left pending, the flag would swallow the next restart of that new daemon.
  if (!child) {
    m_cells->restart_pending.store(false);
    return;
  }
  kill_and_reap(child, m_reap_limit);
}

void DaemonHandle::shutdown() {
  {
    std::lock_guard lock(m_cells->stop_mutex);
    m_cells->stop = true;
  }
  stop_daemon(*m_cells, m_reap_limit);
  if (!wait_hand_cleared(*m_cells, m_reap_limit + straggler_wait + 1s))
    log_line("[sidecar] shutdown: the supervisor still holds a daemon; going on without it");
}

std::expected<std::shared_ptr<DaemonHandle>, std::string> start_daemon_supervisor(const shell::AppHandlePtr& app,
                                                                                  SupervisorDeps deps) {
  auto cells = std::make_shared<SidecarCells>();
  auto handle = std::make_shared<DaemonHandle>(cells, deps.reap_limit);
  auto start_thread = deps.start_thread;
  auto started = start_thread(
      [app = AppRef(app), cells, deps = std::move(deps)]() mutable { supervise_daemon(app, cells, std::move(deps)); });
  if (!started) return std::unexpected(started.error());
  return handle;
}

}  // namespace sidecar
