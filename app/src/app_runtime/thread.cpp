/*
 * Starts detached threads and turns the std::system_error of a failed start into an error value
 * for the caller.
 */
#include "app_runtime/thread.hpp"

#include <system_error>
#include <thread>

namespace app_runtime {

std::expected<void, std::string> spawn_thread(std::move_only_function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return std::unexpected("failed to spawn thread: " + std::string(e.what()));
  }
  return {};
}

}  // namespace app_runtime
