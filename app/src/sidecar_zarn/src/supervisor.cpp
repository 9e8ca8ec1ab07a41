/*
 * Keeps the engine process running. One supervisor thread builds the environment, launches the
 * child, waits for its end and starts over after a delay, until it is stopped or failures pile up.
 * Handle methods run on other threads and meet it through shared cells holding the child, its pid,
 * a signal handle and the stop flag. While the engine runs, the loop owns the child, so a restart
 * or shutdown only signals it and the loop reaps it. A child still parked in the cells during a
 * launch is instead taken and reaped by the caller.
 */
#include "sidecar_zarn/supervisor.hpp"

#include <csignal>
#include <poll.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/debug_quote.hpp"
#include "boot_trace/boot_trace.hpp"
#include "kb_sync/kb_sync.hpp"
#include "keychain/keychain.hpp"
#include "sidecar/supervisor.hpp"
#include "sidecar/text.hpp"
#include "sidecar_zarn/env.hpp"
#include "sidecar_zarn/health.hpp"
#include "sidecar_zarn/port.hpp"
#include "sidecar_zarn/staging.hpp"
#include "zarn_ws_token/zarn_ws_token.hpp"

namespace sidecar_zarn {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;
using sidecar::log_line;

std::mutex g_current_mutex;
// Weak, so that looking up the current pid does not keep the cells alive after the supervisor and
// its handle are gone.
std::weak_ptr<ZarnCells> g_current;

// Only the name counts: an entry with an empty value is still present.
bool has_entry(const process::EnvList& env, std::string_view name) {
  for (auto& [n, v] : env)
    if (n == name) return true;
  return false;
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// Blocks until the child has ended (left unreaped) or polling fails. The pidfd wakes the wait at
// once; the 1 s poll covers a kernel without pidfds.
std::expected<void, std::string> wait_exit(const process::Child& child) {
  for (;;) {
    if (child.pidfd() >= 0) {
      pollfd p{child.pidfd(), POLLIN, 0};
      ::poll(&p, 1, 1000);
    } else {
      std::this_thread::sleep_for(1s);
    }
    // The poll result is ignored and this check decides, so a timeout or an interrupted poll
    // merely costs another round. A child that has ended but is unreaped keeps its pid reserved,
    // which gives the caller time to clear the shared pid first.
    auto ended = child.has_exited();
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return {};
  }
}

// Kills the child, then tries to reap it every 100 ms until `limit` has passed. The wait also ends
// on an error, and the pipes are closed in each case.
void kill_and_wait(process::Child& child, const char* what, std::chrono::milliseconds limit) {
  bool ok = child.kill().has_value();
  log_line(std::string("[zarn-sidecar] ") + what + ": killed via mutex pid=" + std::to_string(child.pid()) +
           " kill_ok=" + bool_text(ok));
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto status = child.try_wait();
    if (!status) {
      log_line("[zarn-sidecar] try_wait error: " + status.error());
      break;
    }
    if (*status || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  child.close_pipes();
}

// The two log forwarders and the health check of one launch.
std::expected<void, std::string> start_launch_threads(const EngineDeps& deps, const sidecar::AppRef& app,
                                                      std::optional<process::Fd> out, std::optional<process::Fd> err) {
  for (auto [pipe, stream] : {std::pair{&out, "out"}, std::pair{&err, "err"}}) {
    if (!*pipe) continue;
    // The descriptor moves into the closure, so the forwarding thread owns its end of the pipe and
    // does not depend on the Child object.
    auto started = deps.start_thread([fd = std::move(**pipe), name = std::string(stream), app]() mutable {
      forward_zarn_log(std::move(fd), name, app);
    });
    if (!started) return started;
  }
  return deps.start_thread(deps.healthcheck);
}

std::string workspace_bundle_error(const fs::path& sibling) {
  return "no zarn-copilot launcher found. Expected one of:\n"
         "  - <resources>/velmora-sidecar/{bun,server.ts,node_modules/}\n"
         "  - Sibling repo checkout at " +
         sibling.string() +
         "\n"
         "  - ZARN_COPILOT_CMD env var (space-separated argv)";
}

}  // namespace

// The first match wins: the environment variable, then the staged bundle, then a checkout beside
// the project. A variable that is set but holds no words is an error and does not fall through to
// the next choice.
std::expected<EngineCommand, std::string> choose_command(const shell::AppHandlePtr& app) {
  if (auto cmd = sidecar::env_text("ZARN_COPILOT_CMD")) {
    auto words = sidecar::split_whitespace(*cmd);
    if (words.empty()) return std::unexpected(std::string("ZARN_COPILOT_CMD is empty"));
    return EngineCommand{words.front(), {words.begin() + 1, words.end()}, std::nullopt};
  }
  if (auto staged = resolve_staged_dir(app)) {
    std::error_code ec;
    // The relative "server.ts" works because the staged folder is also the working directory. A
    // staged bundle without `bun` is passed over in favour of the checkout.
    if (fs::exists(*staged / "bun", ec)) return EngineCommand{(*staged / "bun").string(), {"server.ts"}, *staged};
  }
  // A developer checkout of the engine beside this source tree (recorded at build time).
  fs::path native(SONAVOX_PROJECT_DIR "/app/src");
  // Two levels up from /w/proj/app/src is /w/proj; its parent /w is where the checkout
  // /w/velmora-sidecar is looked for.
  auto project = native.parent_path().parent_path();
  auto parent = project.parent_path();
  if (project.empty() || parent.empty()) return std::unexpected(std::string("cannot resolve workspace parent"));
  auto sibling = parent / "velmora-sidecar";
  std::error_code ec;
  if (!fs::exists(sibling / "server.ts", ec)) return std::unexpected(workspace_bundle_error(sibling));
  const char* bun = std::getenv("BUN_BIN");
  return EngineCommand{bun ? bun : "bun", {(sibling / "server.ts").string()}, std::nullopt};
}

std::expected<process::Child, std::string> spawn_one(const shell::AppHandlePtr& app, process::EnvList env) {
  // Must come before the spawn: a stale engine still holding the port would keep the new one from
  // binding it.
  free_port(zarn_ws_token::bun_port());
  auto command = choose_command(app);
  if (!command) return std::unexpected(command.error());
  std::vector<std::string> names;
  // Only the names are logged, since the values include the device token. They are collected here
  // because `env` is moved from further down.
  for (auto& [name, value] : env) names.push_back(name);
  log_line("[zarn-sidecar] launching: " + command->program + " " + base::debug_list(command->args) +
           " cwd=" + (command->cwd ? base::debug_quoted(command->cwd->string()) : std::string("none")) +
           " (env keys: " + base::debug_list(names) + ")");
  process::EnvList overlay;
  if (command->cwd) {
    // The logs go beside the bundle, not into it, because staging again deletes the whole bundle
    // folder. For /data/velmora-sidecar the folder is /data/logs.
    auto logs = command->cwd->has_parent_path() ? command->cwd->parent_path() / "logs" : *command->cwd;
    std::error_code ec;
    fs::create_directories(logs, ec);
    overlay.emplace_back("LOG_DIR", logs.string());
  }
  overlay.insert(overlay.end(), std::make_move_iterator(env.begin()), std::make_move_iterator(env.end()));
  process::SpawnSpec spec{command->program,     command->args,        std::move(overlay),  command->cwd,
                          process::Stdio::null, process::Stdio::pipe, process::Stdio::pipe};
  // The bundle's `bun` may be a wrapper, and an engine may start helpers: they form the engine's
  // process group, killed as one. Started on the supervisor thread, which lives until the
  // shutdown, the engine also never outlives the app, however the app ends.
  spec.own_group = true;
  spec.die_with_starter = true;
  auto child = process::spawn(spec);
  if (!child) return std::unexpected("spawn " + command->program + ": " + child.error());
  return child;
}

// A tier is returned only if its folder holds embeddings.bin. With root /kb and user u1, the
// personal tier is /kb/u1 and the common one /kb/_common; either can be absent without affecting
// the other.
std::pair<std::optional<fs::path>, std::optional<fs::path>> kb_tiers(const std::optional<fs::path>& root,
                                                                     const std::optional<std::string>& user_id) {
  if (!root) return {};
  std::error_code ec;
  std::optional<fs::path> personal, common;
  // The id is checked before it becomes part of a path.
  bool usable = user_id && kb_sync::usable_user_id(*user_id);
  if (usable && fs::exists(*root / *user_id / "embeddings.bin", ec)) personal = *root / *user_id;
  if (fs::exists(*root / "_common" / "embeddings.bin", ec)) common = *root / "_common";
  return {personal, common};
}

// The mark stays set until a launch succeeds and `launched` consumes it, however many attempts
// that takes.
void ZarnCells::session_restart_asked() {
  std::lock_guard lock(m_restart_mutex);
  m_restart_pending = true;
}

// True while the session's restart is still waiting for its launch, and for less than
// `restart_window` after that launch. At exactly the window's length a new restart counts as
// separate.
bool ZarnCells::repeats_session_restart(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(m_restart_mutex);
  return m_restart_pending || (m_restart_launch && now - *m_restart_launch < restart_window);
}

void ZarnCells::launched(std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(m_restart_mutex);
  // Reads and clears the mark in one step under the lock. A launch that no session change asked
  // for drops the old time, so later restarts are not joined to an engine that is already gone.
  if (std::exchange(m_restart_pending, false)) m_restart_launch = at;
  else m_restart_launch.reset();
}

void supervise_engine(sidecar::AppRef app, std::shared_ptr<ZarnCells> cells, EngineDeps deps) {
  // The outer optional means "not staged yet", the inner one "no bundle available". Staging is
  // therefore asked for once here, and an empty result is kept as well.
  std::optional<std::optional<fs::path>> staged;
  auto delay = sidecar::initial_backoff;
  int spawn_errors = 0;
  int fast_exits = 0;
  for (;;) {
    if (cells->stopped()) return;
    if (!staged) staged = deps.stage();
    // Read again in each round, so a user who signed in since the last launch gets the matching
    // personal folder.
    auto [personal, common] = kb_tiers(deps.kb_root, deps.user_id());
    auto env = deps.build_env(*staged, personal, common);
    auto summary = logged_gate_summary(env);
    boot_trace::step("gates", summary);
    log_line("[gates] " + summary);
    // Without a token nothing is launched. This round counts neither as a spawn error nor as a
    // fast exit, and the backoff stays as it was.
    if (!has_entry(env, "VELMORA_DEVICE_TOKEN")) {
      deps.sleep(deps.token_wait);
      continue;
    }
    auto launched_at = std::chrono::steady_clock::now();
    auto child = deps.launch(std::move(env));
    // A failed launch leaves a pending session restart pending, so the next engine that does start
    // is the one credited with it.
    if (child) cells->launched(launched_at);
    if (!child) {
      log_line("[zarn-sidecar] spawn failed: " + child.error());
      emit_event(app,
                 base::Json{{"type", "error"}, {"component", "zarn_sidecar_spawn"}, {"message", child.error()}}.dump());
      ++spawn_errors;
    } else {
      int pid = child->pid();
      {
        // The signal handle is stored before the pid is published, so a thread that reads this pid
        // can find the handle to go with it.
        std::lock_guard lock(cells->watched_mutex);
        cells->watched = child->signal_handle();
      }
      cells->pid.store(static_cast<std::uint32_t>(pid), std::memory_order_release);
      // The pipes are taken out before the child is parked in the cells, because a restart or
      // shutdown that takes it from there closes the pipes it still has.
      auto out = std::exchange(child->stdout_pipe, std::nullopt);
      auto err = std::exchange(child->stderr_pipe, std::nullopt);
      {
        std::lock_guard lock(cells->child_mutex);
        cells->child = std::move(*child);
      }
      if (auto started = start_launch_threads(deps, app, std::move(out), std::move(err)); !started) {
        log_line("[zarn-sidecar] cannot start a per-launch thread: " + started.error());
        return;
      }
      std::optional<process::Child> mine;
      {
        // Takes the child back, so the long wait below runs without the mutex and handle methods
        // are not blocked for the engine's whole life.
        std::lock_guard lock(cells->child_mutex);
        mine = std::exchange(cells->child, std::nullopt);
      }
      // Empty means a restart or shutdown took the child during the launch and is reaping it. Only
      // the shared pid and handle remain to be cleared, and no exit is counted.
      if (!mine) {
        cells->pid.store(0, std::memory_order_release);
        std::lock_guard lock(cells->watched_mutex);
        cells->watched.reset();
      } else {
        // A shutdown during the launch found no engine to kill; this one must not run on.
        if (cells->stopped()) (void)mine->kill();
        // Stays -1 in the exit event when the wait failed or no status could be read.
        int code = -1;
        auto ended = wait_exit(*mine);
        if (!ended) log_line("[zarn-sidecar] wait error: " + ended.error());
        // Forget the pid before reaping: from here on a kill by pid finds nothing to signal.
        {
          std::lock_guard lock(cells->watched_mutex);
          cells->watched.reset();
        }
        cells->pid.store(0, std::memory_order_release);
        if (ended)
          if (auto status = mine->try_wait(); status && *status) code = (*status)->code;
        emit_event(app, base::Json{{"type", "zarn_sidecar_exit"}, {"code", code}}.dump());
        // Measured from before the launch call. A run shorter than the limit adds one, so a count
        // of 2 becomes 3; a longer run sets it back to 0.
        fast_exits = std::chrono::steady_clock::now() - launched_at < sidecar::fast_exit_limit ? fast_exits + 1 : 0;
        spawn_errors = 0;
        mine->close_pipes();
      }
      // A successful spawn resets the delay, even if the engine then exits quickly. Only spawn
      // failures in a row make it grow.
      delay = sidecar::initial_backoff;
    }
    if (fast_exits >= sidecar::give_up_fast_exits) {
      log_line(
          "[zarn-sidecar] 5 consecutive fast-exits; giving up. Check env vars (VELMORA_DEVICE_TOKEN required in SaaS mode).");
      emit_event(app, R"({"type":"zarn_sidecar_permanently_dead","reason":"too_many_fast_exits"})");
      return;
    }
    if (spawn_errors >= sidecar::give_up_spawn_errors) {
      log_line("[zarn-sidecar] 10 consecutive spawn errors; giving up. Check bun binary presence + permissions.");
      emit_event(app, R"({"type":"zarn_sidecar_permanently_dead","reason":"too_many_spawn_fails"})");
      return;
    }
    // Checked before the sleep so that a stop need not sit out the delay; the check at the head of
    // the loop catches one that arrives during it.
    if (cells->stopped()) return;
    deps.sleep(delay);
    delay = sidecar::next_backoff(delay);
  }
}

// Signals the engine while the supervisor loop owns it. It does not wait: the loop notices the
// exit, reaps the child and decides whether to launch again.
void EngineHandle::kill_by_pid(const char* what) {
  auto pid = m_cells->pid.load(std::memory_order_acquire);
  if (pid == 0) {
    log_line(std::string("[zarn-sidecar] ") + what + ": no live child (pid=0) — nothing to kill");
    return;
  }
  bool ok = false;
  {
    // The loop resets the handle under this same mutex before it reaps, so the signal goes either
    // to this child or nowhere, not to a process that later got its pid. If the handle is already
    // gone, ok is logged as false.
    std::lock_guard lock(m_cells->watched_mutex);
    if (m_cells->watched) ok = m_cells->watched->send(SIGKILL).has_value();
  }
  log_line(std::string("[zarn-sidecar] ") + what + ": killed via pid=" + std::to_string(pid) + " ok=" + bool_text(ok));
}

void EngineHandle::kill_running(const char* what) {
  std::optional<process::Child> child;
  {
    std::lock_guard lock(m_cells->child_mutex);
    // The lock is released before the wait of up to 3 s, so the supervisor can go on meanwhile. It
    // finds the cell empty and moves towards the next launch.
    child = std::exchange(m_cells->child, std::nullopt);
  }
  if (child) kill_and_wait(*child, what, 3s);
  else kill_by_pid(what);
}

void EngineHandle::restart() {
  // Without this check, a restart request arriving right after a session change would kill the
  // engine just launched for that change.
  if (m_cells->repeats_session_restart(std::chrono::steady_clock::now())) {
    log_line("[zarn-sidecar] restart: joined the session change's restart — its engine runs with the new session");
    return;
  }
  kill_running("restart");
}

void EngineHandle::restart_for_session_change() {
  // The mark must come before the kill. In the other order the loop could relaunch first, and that
  // launch would not be counted as the session's.
  m_cells->session_restart_asked();
  kill_running("restart");
}

void EngineHandle::shutdown() {
  {
    std::lock_guard lock(m_cells->stop_mutex);
    // Set before the kill, so the loop sees it when the engine's end wakes it and does not launch
    // another one.
    m_cells->stop = true;
  }
  // Unlike kill_running, this holds the mutex through the wait of up to 10 s. A supervisor in the
  // middle of a launch therefore cannot get past this cell until the parked child has been dealt
  // with.
  std::unique_lock lock(m_cells->child_mutex);
  std::optional<process::Child> child = std::exchange(m_cells->child, std::nullopt);
  if (child) {
    kill_and_wait(*child, "shutdown", 10s);
    return;
  }
  lock.unlock();
  kill_by_pid("shutdown");
}

// Connects the loop to the real app. The closures keep an AppRef, and the value passed along to
// with_app stands in for the result when the app is gone: no staged path, or a launch error.
EngineDeps live_deps(const sidecar::AppRef& app, std::optional<fs::path> kb_root) {
  EngineDeps deps;
  deps.kb_root = std::move(kb_root);
  deps.stage = [app] {
    return sidecar::with_app(app, std::optional<fs::path>{},
                             [](const shell::AppHandlePtr& a) { return resolve_staged_dir(a); });
  };
  deps.user_id = []() -> std::optional<std::string> {
    auto id = auth::kc_get("user_id");
    // A failed lookup and an absent id both end as no user, which leaves only the common tier.
    return id ? *id : std::nullopt;
  };
  deps.build_env = build_zarn_sidecar_env;
  deps.launch = [app](process::EnvList env) {
    return sidecar::with_app(app, std::expected<process::Child, std::string>(std::unexpected("the app has ended")),
                             [&](const shell::AppHandlePtr& a) { return spawn_one(a, std::move(env)); });
  };
  deps.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  deps.healthcheck = [app] { run_healthcheck(app); };
  return deps;
}

// Returns 0 both when no supervisor's cells are alive and when no engine is currently running.
std::uint32_t current_engine_pid() {
  std::lock_guard lock(g_current_mutex);
  auto cells = g_current.lock();
  return cells ? cells->pid.load(std::memory_order_acquire) : 0;
}

}  // namespace sidecar_zarn

namespace sidecar_zarn {

std::expected<std::shared_ptr<EngineHandle>, std::string> start_engine_supervisor(const shell::AppHandlePtr& app,
                                                                                  EngineDeps deps) {
  auto cells = std::make_shared<ZarnCells>();
  {
    std::lock_guard lock(g_current_mutex);
    // Published before the thread starts, so the pid of the very first engine can already be
    // looked up. A later start replaces the entry.
    g_current = cells;
  }
  // Copied out first, because `deps` is moved into the closure that is handed to this very
  // function.
  auto start_thread = deps.start_thread;
  auto started = start_thread([ref = sidecar::AppRef(app), cells, deps = std::move(deps)]() mutable {
    supervise_engine(ref, cells, std::move(deps));
  });
  if (!started) return std::unexpected(started.error());
  // The handle and the supervisor thread share the cells, so either may be released first without
  // leaving the other with dangling state.
  return std::make_shared<EngineHandle>(cells);
}

// Returns once the supervisor thread has started and does not wait for the engine. An error here
// means that thread could not start; launch failures are reported later as events.
std::expected<std::shared_ptr<ZarnSidecarHandle>, std::string> spawn(const shell::AppHandlePtr& app,
                                                                     std::optional<std::filesystem::path> kb_dir) {
  auto handle = start_engine_supervisor(app, live_deps(sidecar::AppRef(app), std::move(kb_dir)));
  if (!handle) return std::unexpected(handle.error());
  return *handle;
}

}  // namespace sidecar_zarn
