/*
 * Builds completion handlers that turn an exception escaping a background task into a process
 * abort. The handler reports first, as an event if a channel was given and then in the log, and
 * aborts last. A null exception pointer means the task ended normally, and the handler does
 * nothing.
 */
#include "hud_daemon/fatal.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "hud_log/log.hpp"

namespace hud_daemon {

namespace {

std::string reason_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return "?";
  return name;
}

}  // namespace

std::function<void(std::exception_ptr)> end_process_on_failure(std::string_view task, TaskFailureReport report,
                                                               std::source_location where) {
  return [task = std::string(task), report = std::move(report), where](std::exception_ptr e) {
    if (!e) return;
    const std::string reason = reason_of(e);
    if (report.events) {
      (void)report.events->try_send(hud_ipc::error_event(report.component, task + " task failed: " + reason));
      // The event is only queued; the pause gives a consumer on another thread time to write it
      // before abort() ends the process.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string at = std::string(where.file_name()) + ":" + std::to_string(where.line());
    hud_log::error(hud_log::target::daemon, "task failed",
                   {{"task", task}, {"thread", thread_name()}, {"at", at}, {"error", reason}});
    std::abort();
  };
}

}  // namespace hud_daemon
