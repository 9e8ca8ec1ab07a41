#include <unistd.h>

#include <exception>

#include "app_runtime/thread.hpp"
#include "fd_io/fd_io.hpp"
#include "kb_sync/kb_sync.hpp"

namespace kb_sync {

bool SyncRequests::push() {
  {
    std::lock_guard lock(m_mutex);
    if (m_waiting >= m_capacity) return false;
    ++m_waiting;
  }
  m_cv.notify_one();
  return true;
}

bool SyncRequests::take_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_mutex);
  if (!m_cv.wait_for(lock, limit, [&] { return m_waiting > 0; })) return false;
  --m_waiting;
  return true;
}

namespace {

// A sync that throws (a file-system or allocation failure nobody turned into a value) fails that
// sync only: the loop and its thread go on.
base::Result<std::optional<std::string>> guarded_sync(const SyncLoopDeps& deps) {
  try {
    return deps.sync();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

}  // namespace

void run_sync_loop(const SyncLoopDeps& deps) {
  if (!deps.running()) return;
  if (auto first = guarded_sync(deps); !first) deps.log("[kb-sync] initial sync failed: " + first.error());
  while (deps.running()) {
    deps.wait(deps.pause);
    if (!deps.running()) return;
    auto outcome = guarded_sync(deps);
    if (!outcome) deps.log("[kb-sync] failed: " + outcome.error());
    else if (!*outcome) deps.log("[kb-sync] user has no KB yet");
    else deps.log("[kb-sync] version=" + **outcome);
  }
}

void sync_loop(shell::AppHandlePtr app) {
  std::weak_ptr<shell::AppHandle> weak = app;
  auto requests = std::make_shared<SyncRequests>();
  // Only enqueues: the listener runs on whatever thread delivers app events.
  app->listen("kb-should-sync", [requests](const base::Json&) { (void)requests->push(); });
  app.reset();
  SyncLoopDeps deps;
  deps.running = [weak] { return !weak.expired(); };
  deps.sync = [weak]() -> base::Result<std::optional<std::string>> {
    auto strong = weak.lock();
    if (!strong) return std::unexpected(std::string("the app has ended"));
    return sync_if_needed(strong);
  };
  // The pause is cut into short waits so that the loop notices the app has gone.
  deps.wait = [requests, running = deps.running](std::chrono::milliseconds pause) {
    constexpr std::chrono::milliseconds kSlice{1000};
    for (auto left = pause; left.count() > 0 && running(); left -= kSlice)
      if (requests->take_for(std::min(left, kSlice))) return true;
    return false;
  };
  deps.log = [](std::string line) { fd_io::write_line(STDERR_FILENO, std::move(line)); };
  run_sync_loop(deps);
}

void start_sync_loop(const shell::AppHandlePtr& app) {
  auto started = app_runtime::spawn_thread([weak = std::weak_ptr<shell::AppHandle>(app)] {
    try {
      if (auto strong = weak.lock()) sync_loop(std::move(strong));
    } catch (const std::exception& e) {
      fd_io::write_line(STDERR_FILENO, std::string("[kb-sync] loop ended: ") + e.what());
    } catch (...) {
      fd_io::write_line(STDERR_FILENO, "[kb-sync] loop ended: unknown failure");
    }
  });
  if (!started) fd_io::write_line(STDERR_FILENO, "[kb-sync] loop not started: " + started.error());
}

}  // namespace kb_sync
