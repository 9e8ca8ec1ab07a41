// A task of the daemon that fails is a broken invariant: the whole process ends at once, as with
// any other fatal error, and the desktop app's supervisor restarts it.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "hud_ipc/messages.hpp"
#include "quern_core/channel.hpp"

namespace hud_daemon {

// What the desktop app is told before the end: an `error` event of `component` naming the task.
struct TaskFailureReport {
  std::string_view component;  // "zarn_ws" for the transport, "audio" for the other tasks
  std::optional<quern::Sender<hud_ipc::Event>> events;
};

// The completion handler for a spawned task: nothing when it ended normally; when it failed, an
// `error` event is offered (given 50 ms to be written, as the shutdown event is), one line on
// standard error names the task, the thread, the place the task was started and the reason, and
// the process aborts.
std::function<void(std::exception_ptr)> end_process_on_failure(
    std::string_view task, TaskFailureReport report, std::source_location where = std::source_location::current());

}  // namespace hud_daemon
