/*
 * Both signals keep parked waiters in a list and change their state under the lock that also
 * guards registration, so a wake cannot slip between the check and the parking. StopSignal latches
 * and wakes its whole list; RingSignal wakes the oldest waiter or stores a permit. A ring wait can
 * register one waiter with both, and the wake bits tell whether a notify reached it.
 */
#include "quern_core/signals.hpp"

namespace quern {

namespace asio = boost::asio;

namespace {
constexpr unsigned kStopBit = 1;
constexpr unsigned kSignalBit = 2;
}  // namespace

StopSignal::Subscription& StopSignal::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = std::exchange(o.owner_, nullptr);
    it_ = o.it_;
  }
  return *this;
}

void StopSignal::Subscription::reset() {
  if (!owner_) return;
  // raise holds this lock while callbacks run, so the erase waits for a running one and none can
  // start afterwards. The signal must outlive its subscriptions.
  std::lock_guard lk(owner_->m_);
  owner_->callbacks_.erase(it_);
  owner_ = nullptr;
}

void StopSignal::raise() {
  std::lock_guard lk(m_);
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& [w, bit] : waiters_) w->wake(bit);
  waiters_.clear();
  for (auto& fn : callbacks_) fn();
}

StopSignal::Subscription StopSignal::on_raise(std::function<void()> fn) {
  std::lock_guard lk(m_);
  if (is_raised()) {
    fn();
    return {};
  }
  callbacks_.push_back(std::move(fn));
  return Subscription(this, std::prev(callbacks_.end()));
}

bool StopSignal::add_waiter(const detail::WaiterPtr& w, unsigned bit) {
  std::lock_guard lk(m_);
  if (is_raised()) return false;
  waiters_.emplace_back(w, bit);
  return true;
}

void StopSignal::remove_waiter(const detail::WaiterPtr& w) {
  std::lock_guard lk(m_);
  std::erase_if(waiters_, [&](const auto& p) { return p.first == w; });
}

asio::awaitable<bool> StopSignal::wait_until(Clock::time_point deadline) {
  if (is_raised()) co_return true;
  auto w = co_await detail::make_async_waiter();
  // A raise since the first check makes add_waiter refuse; parking anyway would sleep until the
  // deadline.
  if (!add_waiter(w, kStopBit)) co_return true;
  co_await detail::Waiter::park(w, deadline);
  remove_waiter(w);
  // Reads the flag, not the wake bits, so a raise that lands just after a time-out still counts.
  co_return is_raised();
}

asio::awaitable<void> StopSignal::wait() {
  co_await wait_until(Clock::time_point::max());
}

bool StopSignal::wait_blocking_for(Clock::duration d) {
  if (is_raised()) return true;
  auto w = std::make_shared<detail::Waiter>();
  if (!add_waiter(w, kStopBit)) return true;
  w->park_blocking(Clock::now() + d);
  remove_waiter(w);
  return is_raised();
}

void RingSignal::notify_one() {
  std::lock_guard lk(m_);
  if (waiters_.empty()) {
    permit_ = true;
    return;
  }
  auto w = waiters_.front();
  waiters_.erase(waiters_.begin());
  w->wake(kSignalBit);
}

bool RingSignal::has_permit() const {
  std::lock_guard lk(m_);
  return permit_;
}

asio::awaitable<RingSignal::Wake> RingSignal::wait_until(Clock::time_point deadline, StopSignal* stop) {
  if (stop && stop->is_raised()) co_return Wake::stop;
  auto w = co_await detail::make_async_waiter();
  {
    std::lock_guard lk(m_);
    if (permit_) {
      permit_ = false;
      co_return Wake::signal;
    }
    waiters_.push_back(w);
  }
  // The stop was raised after the first check: waking the waiter by hand makes the park below
  // return at once.
  if (stop && !stop->add_waiter(w, kStopBit)) w->wake(kStopBit);
  co_await detail::Waiter::park(w, deadline);
  if (stop) stop->remove_waiter(w);
  {
    std::lock_guard lk(m_);
    detail::remove_waiter(waiters_, w);
    // Checked under the lock: once removed, no notify can pick this waiter any more.
    const bool signalled = (w->bits() & kSignalBit) != 0;
    if (stop && stop->is_raised()) {
      // Both arrived, for example bits 2 | 1 = 3. The stop wins, and the notify this waiter used
      // up goes back as a permit.
      if (signalled) permit_ = true;
      co_return Wake::stop;
    }
    co_return signalled ? Wake::signal : Wake::timeout;
  }
}

asio::awaitable<void> RingSignal::wait() {
  while (co_await wait_until(Clock::time_point::max()) != Wake::signal) {
  }
}

}  // namespace quern
