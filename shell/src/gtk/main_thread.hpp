#pragma once
// The one road to the GTK main thread. dispatch() queues a task that the main loop runs; the queue
// owns each task until it runs or is cancelled (after the loop has ended), so nothing leaks and a
// waiting caller always hears back. call() runs inline on the main thread (posting and waiting
// there would deadlock) and otherwise posts and waits.

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace shell::gtk {

// A queued task is called once: with Run::yes on the main thread, or Run::no when it is dropped.
enum class Run { no, yes };
using Task = std::function<void(Run)>;

void mark_main_thread();
bool on_main_thread();
// Opens the queue for a new loop (the shell runs one loop per process).
void open_dispatch();
// Cancels what is queued and refuses further tasks.
void close_dispatch();
bool dispatch(Task task);

inline std::string loop_gone() { return "event loop is gone"; }

template <class T> Result<T> call(std::function<Result<T>()> work) {
  if (on_main_thread()) return work();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  bool queued = dispatch([promise, work = std::move(work)](Run run) {
    promise->set_value(run == Run::yes ? work() : Result<T>(std::unexpected(loop_gone())));
  });
  if (!queued) return std::unexpected(loop_gone());
  return future.get();
}

}  // namespace shell::gtk
