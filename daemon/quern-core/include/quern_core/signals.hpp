// Session signals shared between the command loop, the bridge and the transport.
//
// StopSignal: raised once; stays raised, so a wait that begins later returns at once.
// RingSignal: wake-one; when nobody waits, one permit is kept for the next waiter (more notifies
// do not stack up).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "quern_core/detail/waiter.hpp"

namespace quern {

// The longest wait a setting can ask for, about 31 years: longer ones are as good as forever, and
// the clamp keeps `Clock::now() + wait` (and a period added up tick after tick) in range of the
// clock's signed nanoseconds, where 2^63 ms or more would wrap into the past.
inline constexpr std::uint64_t kLongestWaitMs = 1'000'000'000'000;
constexpr std::chrono::milliseconds clamped_wait(std::uint64_t ms) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms < kLongestWaitMs ? ms : kLongestWaitMs));
}

class StopSignal {
 public:
  // Keeps a callback registered while it lives; destroying it waits for a running callback.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), it_(o.it_) {}
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class StopSignal;
    using Iter = std::list<std::function<void()>>::iterator;
    Subscription(StopSignal* owner, Iter it) : owner_(owner), it_(it) {}
    StopSignal* owner_ = nullptr;
    Iter it_{};
  };

  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Idempotent; wakes every waiter and runs every callback once.
  void raise();
  bool is_raised() const noexcept { return raised_.load(std::memory_order_acquire); }

  boost::asio::awaitable<void> wait();
  // True when the signal is (or gets) raised before `deadline`.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline);
  boost::asio::awaitable<bool> wait_for(Clock::duration d) { return wait_until(Clock::now() + d); }
  // For plain threads.
  bool wait_blocking_for(Clock::duration d);

  // Runs `fn` when the signal is raised (at once, on this thread, if it already is). `fn` runs on
  // the raising thread under the signal's lock: keep it short and never touch this signal from it.
  [[nodiscard]] Subscription on_raise(std::function<void()> fn);

  // For primitives that wait on several sources: adds `w` to be woken with `bit`; returns false
  // (and does not add) when already raised.
  bool add_waiter(const detail::WaiterPtr& w, unsigned bit);
  void remove_waiter(const detail::WaiterPtr& w);

 private:
  mutable std::mutex m_;
  std::atomic<bool> raised_{false};
  std::vector<std::pair<detail::WaiterPtr, unsigned>> waiters_;
  std::list<std::function<void()>> callbacks_;
};

class RingSignal {
 public:
  enum class Wake { stop, signal, timeout };

  RingSignal() = default;
  RingSignal(const RingSignal&) = delete;
  RingSignal& operator=(const RingSignal&) = delete;

  // Wakes one waiter, or keeps one permit when nobody waits.
  void notify_one();

  // Waits for the first of: `stop` raised (checked first), a notify (or the kept permit), the
  // deadline. A permit that arrives together with the stop is kept for the next wait.
  boost::asio::awaitable<Wake> wait_until(Clock::time_point deadline, StopSignal* stop = nullptr);
  boost::asio::awaitable<void> wait();

  bool has_permit() const;

 private:
  mutable std::mutex m_;
  bool permit_ = false;
  detail::WaitList waiters_;
};

}  // namespace quern
