/*
 * Parks and wakes a single waiter, on a timer for a coroutine or a condition variable for a
 * thread. Bits are added and never cleared, so a wake that comes before the park is not lost, and
 * each wait needs a fresh waiter.
 */
#include "quern_core/detail/waiter.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quern::detail {

namespace asio = boost::asio;

void Waiter::wake(unsigned bit) {
  std::lock_guard lk(m_);
  // Set before the cancel, which reaches only a wait already started; a later park sees the bits
  // under this lock and expires at once.
  bits_.fetch_or(bit);
  cv_.notify_all();
  if (timer_) timer_->cancel();
}

unsigned Waiter::bits() { return bits_.load(); }

asio::awaitable<unsigned> Waiter::park(const std::shared_ptr<Waiter>& self, Clock::time_point deadline) {
  // A wake cancels the timer, which completes with an error; redirected here, it does not throw
  // out of the co_await.
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  // Named, not a temporary inside the co_await expression (see the header).
  auto initiation = [waiter = self, deadline](auto handler) {
    std::lock_guard lk(waiter->m_);
    // Already woken: an expired deadline completes the wait at once, through the executor.
    waiter->timer_->expires_at(waiter->bits_ ? Clock::time_point::min() : deadline);
    waiter->timer_->async_wait(std::move(handler));
  };
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(initiation), token);
  co_return self->bits();
}

unsigned Waiter::park_blocking(Clock::time_point deadline) {
  std::unique_lock lk(m_);
  if (deadline == Clock::time_point::max()) cv_.wait(lk, [&] { return bits_ != 0; });
  else cv_.wait_until(lk, deadline, [&] { return bits_ != 0; });
  return bits_;
}

asio::awaitable<WaiterPtr> make_async_waiter() {
  auto ex = co_await asio::this_coro::executor;
  co_return std::make_shared<Waiter>(ex);
}

}  // namespace quern::detail
