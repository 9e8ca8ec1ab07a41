#pragma once
// The app's async runtime: worker threads for async commands and long-lived tasks, and a separate
// blocking pool for blocking system calls made from async code (keychain, window list, probes).
// Created on first use; lives until the process ends.

#include <functional>
#include <future>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace app_runtime {

// Starts a detached task on the async runtime. An exception escaping the task is logged with its
// name, never propagated.
void spawn(std::string name, std::function<void()> task);

// The same for a task that waits long (a download, a camera session, the whole system check): it
// runs on a thread of its own, as the sign-in's callback waiter does, because on the few shared
// workers it would keep every other async command queued behind it. When no thread can be made it
// runs on the workers rather than not at all.
void spawn_long(std::string name, std::function<void()> task);

// Runs a blocking call on the blocking pool and waits for it. A call that throws or cannot be run
// is reported as `join_prefix` + the cause ("keychain join: ...").
template <class T>
base::Result<T> run_blocking(std::string_view join_prefix, std::function<base::Result<T>()> call);

void post_blocking(std::function<void()> work);

template <class T>
base::Result<T> run_blocking(std::string_view join_prefix, std::function<base::Result<T>()> call) {
  std::packaged_task<base::Result<T>()> task(std::move(call));
  auto done = task.get_future();
  auto shared = std::make_shared<decltype(task)>(std::move(task));
  post_blocking([shared] { (*shared)(); });
  try {
    return done.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(join_prefix) + e.what());
  } catch (...) {
    return std::unexpected(std::string(join_prefix) + "unknown failure");
  }
}

}  // namespace app_runtime
