#pragma once
// Dedicated threads (supervisors, forwarders, watchdogs, the heartbeat): started detached, never
// joined. A thread that cannot be created is an error value, never an exception, so that a caller
// on the main loop can end the app through the loop instead of terminating.

#include <expected>
#include <functional>
#include <string>

namespace app_runtime {

using ThreadStarter = std::function<std::expected<void, std::string>(std::move_only_function<void()> body)>;

// Starts `body` on a new detached thread. Error: "failed to spawn thread: <cause>".
std::expected<void, std::string> spawn_thread(std::move_only_function<void()> body);

}  // namespace app_runtime
