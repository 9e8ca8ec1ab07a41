#pragma once
#include "platform_pulse/pulse_loop.hpp"

namespace platform_pulse {

// Waits (lock held) for an introspection operation to finish. On time-out the operation is
// cancelled, so its callback can no longer touch the caller's stack.
inline std::expected<void, PulseError> await_operation(PulseLoop& loop, const PulseLoop::Lock& lock,
                                                       pa_operation* op,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       std::string_view what) {
  if (!op) return std::unexpected(pulse_error(loop.last_error(lock), what));
  const bool finished = loop.wait_until(
      lock, deadline, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  const auto state = pa_operation_get_state(op);
  if (!finished) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!finished) return std::unexpected(PulseError{PA_ERR_TIMEOUT, std::string(what) + ": timed out"});
  if (state != PA_OPERATION_DONE) return std::unexpected(pulse_error(loop.last_error(lock), what));
  return {};
}

}  // namespace platform_pulse
