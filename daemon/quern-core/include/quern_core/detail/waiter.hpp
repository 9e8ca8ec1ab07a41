// A parked waiter shared by the async primitives: either a coroutine parked on a timer or a plain
// thread parked on a condition variable. Whoever wakes it records why (a bit) and cancels the
// timer; the waiter then reads the bits. All timer access happens under `m`, so a wake from any
// thread never races the coroutine that arms the timer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quern {

using Clock = std::chrono::steady_clock;

namespace detail {

class Waiter {
 public:
  Waiter() = default;  // for a plain thread
  explicit Waiter(const boost::asio::any_io_executor& ex) : timer_(std::in_place, ex) {}

  void wake(unsigned bit);
  unsigned bits();

  // Suspends the calling coroutine until a wake or `deadline`; returns the wake bits (0 on time-out).
  // `self` is taken by reference: g++ 12 may destroy a by-value argument of a co_await expression
  // twice, so callers pass a waiter they hold.
  static boost::asio::awaitable<unsigned> park(const std::shared_ptr<Waiter>& self, Clock::time_point deadline);
  // The same for a plain thread.
  unsigned park_blocking(Clock::time_point deadline);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<boost::asio::steady_timer> timer_;
  // Read without the lock: a coroutine resumed by a wake from another thread would otherwise run
  // straight into the lock its waker still holds, and sleep again.
  std::atomic<unsigned> bits_ = 0;
};

using WaiterPtr = std::shared_ptr<Waiter>;
using WaitList = std::vector<WaiterPtr>;

inline void remove_waiter(WaitList& list, const WaiterPtr& w) {
  list.erase(std::remove(list.begin(), list.end(), w), list.end());
}
inline void wake_all(WaitList& list, unsigned bit) {
  for (auto& w : list) w->wake(bit);
  list.clear();
}

// A waiter for the calling coroutine's executor.
boost::asio::awaitable<WaiterPtr> make_async_waiter();

}  // namespace detail
}  // namespace quern
