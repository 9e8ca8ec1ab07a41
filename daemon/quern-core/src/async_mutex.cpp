/*
 * A mutex that coroutines and plain threads can share: a locked flag under m_ plus a list of
 * parked waiters. Unlocking hands nothing over; it wakes the whole list, and the woken compete for
 * the flag again, in no promised order.
 */
#include "quern_core/async_mutex.hpp"

namespace quern {

namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  for (;;) {
    if (auto g = try_lock()) co_return std::move(*g);
    auto w = co_await detail::make_async_waiter();
    {
      std::lock_guard lk(m_);
      // An unlock may have run since try_lock and found no waiter to wake; parking now could sleep
      // forever.
      if (!locked_) continue;
      waiters_.push_back(w);
    }
    co_await detail::Waiter::park(w, Clock::time_point::max());
    std::lock_guard lk(m_);
    detail::remove_waiter(waiters_, w);
  }
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  for (;;) {
    auto w = std::make_shared<detail::Waiter>();
    {
      std::lock_guard lk(m_);
      if (!locked_) {
        locked_ = true;
        return Guard(this);
      }
      waiters_.push_back(w);
    }
    w->park_blocking(Clock::time_point::max());
    std::lock_guard lk(m_);
    detail::remove_waiter(waiters_, w);
  }
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lk(m_);
  locked_ = false;
  detail::wake_all(waiters_, 1);
}

}  // namespace quern
