// A bounded multi-producer channel with one receiver.
//
// Senders are cheap to copy (each copy is one more producer); the channel closes for the receiver
// once every Sender is gone and the queue is empty. When the Receiver is gone every send fails.
// Three ways to send, for the three kinds of producer:
//   try_send       never waits (audio callbacks, the mixer's events): full or closed drops it
//   send           a coroutine waits for room
//   blocking_send  a plain thread waits for room (the mixer's frames)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quern_core/detail/waiter.hpp"

namespace quern {

enum class TrySendError { full, closed };

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex m;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitList receivers;        // woken when an item arrives or the last sender leaves
  WaitList senders_waiting;  // woken when room appears or the receiver leaves
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    detach();
    st_ = std::move(o.st_);
    return *this;
  }
  ~Sender() { detach(); }

  explicit operator bool() const noexcept { return st_ != nullptr; }

  std::expected<void, TrySendError> try_send(T value) const {
    if (!st_) return std::unexpected(TrySendError::closed);
    switch (try_push(value)) {
      case Push::done: return {};
      case Push::full: return std::unexpected(TrySendError::full);
      case Push::closed: break;
    }
    return std::unexpected(TrySendError::closed);
  }

  // False when the receiver is gone (the value is dropped).
  boost::asio::awaitable<bool> send(T value) const {
    if (!st_) co_return false;
    for (;;) {
      if (const auto pushed = try_push(value); pushed != Push::full) co_return pushed == Push::done;
      auto w = co_await detail::make_async_waiter();
      {
        std::lock_guard lk(st_->m);
        if (!st_->receiver_alive || st_->queue.size() < st_->capacity) continue;
        st_->senders_waiting.push_back(w);
      }
      co_await detail::Waiter::park(w, Clock::time_point::max());
      std::lock_guard lk(st_->m);
      detail::remove_waiter(st_->senders_waiting, w);
    }
  }

  bool blocking_send(T value) const {
    if (!st_) return false;
    // The common case finds room: no waiter is made for it.
    if (const auto pushed = try_push(value); pushed != Push::full) return pushed == Push::done;
    for (;;) {
      auto w = std::make_shared<detail::Waiter>();
      if (const auto pushed = try_push(value, w); pushed != Push::full) return pushed == Push::done;
      w->park_blocking(Clock::time_point::max());
      std::lock_guard lk(st_->m);
      detail::remove_waiter(st_->senders_waiting, w);
    }
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->m);
    return !st_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { attach(); }

  void attach() {
    if (!st_) return;
    std::lock_guard lk(st_->m);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->m);
      if (--st_->senders == 0) detail::wake_all(st_->receivers, 1);
    }
    st_.reset();
  }

  enum class Push { done, full, closed };

  // Queues `value` when there is room; when full, parks `full_waiter` (if any) among the waiting
  // senders under the same lock. Receivers are woken after the lock is released: one woken under
  // it would run into the lock still held and go back to sleep at once, two wake-ups for one item.
  Push try_push(T& value, const detail::WaiterPtr& full_waiter = nullptr) const {
    detail::WaitList woken;
    {
      std::lock_guard lk(st_->m);
      if (!st_->receiver_alive) return Push::closed;
      if (st_->queue.size() >= st_->capacity) {
        if (full_waiter) st_->senders_waiting.push_back(full_waiter);
        return Push::full;
      }
      st_->queue.push_back(std::move(value));
      woken.swap(st_->receivers);
    }
    detail::wake_all(woken, 1);
    return Push::done;
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    st_ = std::move(o.st_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value; nothing once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      {
        std::lock_guard lk(st_->m);
        if (auto v = pop_locked()) co_return v;
        if (st_->senders == 0) co_return std::nullopt;
      }
      auto w = co_await detail::make_async_waiter();
      {
        std::lock_guard lk(st_->m);
        if (!st_->queue.empty() || st_->senders == 0) continue;
        st_->receivers.push_back(w);
      }
      co_await detail::Waiter::park(w, Clock::time_point::max());
      std::lock_guard lk(st_->m);
      detail::remove_waiter(st_->receivers, w);
    }
  }

  std::optional<T> try_receive() {
    std::lock_guard lk(st_->m);
    return pop_locked();
  }

  // For plain threads and tests: waits at most `d`.
  std::optional<T> blocking_receive_for(Clock::duration d) {
    const auto deadline = Clock::now() + d;
    for (;;) {
      auto w = std::make_shared<detail::Waiter>();
      {
        std::lock_guard lk(st_->m);
        if (auto v = pop_locked()) return v;
        if (st_->senders == 0 || Clock::now() >= deadline) return std::nullopt;
        st_->receivers.push_back(w);
      }
      w->park_blocking(deadline);
      std::lock_guard lk(st_->m);
      detail::remove_waiter(st_->receivers, w);
    }
  }

  std::size_t size() const {
    std::lock_guard lk(st_->m);
    return st_->queue.size();
  }

  // Drops what is queued; every later send fails.
  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(st_->m);
      st_->receiver_alive = false;
      dropped.swap(st_->queue);
      detail::wake_all(st_->senders_waiting, 1);
    }
    st_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  std::optional<T> pop_locked() {
    if (st_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(st_->queue.front()));
    st_->queue.pop_front();
    detail::wake_all(st_->senders_waiting, 1);
    return v;
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace quern
