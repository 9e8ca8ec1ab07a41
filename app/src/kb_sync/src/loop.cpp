#include <unistd.h>

#include <exception>
#include <memory>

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
  if (!m_cv.wait_for(lock, limit, [&] { return m_closed || m_waiting > 0; }) || m_closed) return false;
  --m_waiting;
  return true;
}

void SyncRequests::close() {
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
  }
  m_cv.notify_all();
}

bool SyncRequests::closed() {
  std::lock_guard lock(m_mutex);
  return m_closed;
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
  // The listener lives as long as the app: when the app drops it, the queue is closed, which wakes
  // the loop's wait so that it sees the app has gone without waking on a timer to look.
  auto closer = std::shared_ptr<SyncRequests>(requests.get(), [requests](SyncRequests* q) { q->close(); });
  // Only enqueues: the listener runs on whatever thread delivers app events.
  app->listen("kb-should-sync", [closer](const base::Json&) { (void)closer->push(); });
  closer.reset();
  app.reset();
  SyncLoopDeps deps;
  // A closed queue could not pace the loop any more: it ends with the app's listener as well.
  deps.running = [weak, requests] { return !weak.expired() && !requests->closed(); };
  deps.sync = [weak]() -> base::Result<std::optional<std::string>> {
    auto strong = weak.lock();
    if (!strong) return std::unexpected(std::string("the app has ended"));
    return sync_if_needed(strong);
  };
  deps.wait = [requests](std::chrono::milliseconds pause) { return requests->take_for(pause); };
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
