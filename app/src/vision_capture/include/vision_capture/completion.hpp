#pragma once
// The bounded wait for a display-server job. The job runs on a thread of its own and hands its
// result to a slot shared with the waiter; a waiter that gives up leaves the slot to the job, which
// writes into it later and frees it. A late result therefore never touches the caller's frame and
// never disturbs a later call, which gets a slot of its own.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "vision_capture/vision_error.hpp"

namespace vision_capture {

template <class T>
using VisionResult = std::expected<T, VisionError>;

inline constexpr std::chrono::milliseconds kCompletionWait{5000};

template <class T>
class CompletionSlot {
 public:
  // Stores the result, replacing one not yet taken, and wakes every waiter.
  void deliver(T value) {
    {
      std::lock_guard lock(m_mutex);
      m_value = std::move(value);
    }
    m_delivered.notify_all();
  }

  // The result once delivered (the slot is left empty), or nothing at the deadline. Spurious
  // wake-ups wait again for the time left.
  std::optional<T> take_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    for (;;) {
      if (m_value) return std::exchange(m_value, std::nullopt);
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      m_delivered.wait_until(lock, deadline);
    }
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_delivered;
  std::optional<T> m_value;
};

// Runs `job` on a new thread and waits at most `limit` for it: its result, or Timeout.
template <class T>
VisionResult<T> wait_for_completion(std::function<VisionResult<T>()> job, std::chrono::milliseconds limit) {
  auto slot = std::make_shared<CompletionSlot<VisionResult<T>>>();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  try {
    std::thread([slot, job = std::move(job)] {
      try {
        slot->deliver(job());
      } catch (const std::exception& e) {
        slot->deliver(std::unexpected(VisionError::framework(e.what())));
      }
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(VisionError::framework(std::string("cannot start the capture thread: ") + e.what()));
  }
  if (auto result = slot->take_until(deadline)) return std::move(*result);
  return std::unexpected(VisionError::timeout());
}

}  // namespace vision_capture
