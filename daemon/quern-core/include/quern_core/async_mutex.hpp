// A mutex that a coroutine can await without blocking its worker thread, and that a plain thread
// can also take (blocking). Not recursive; unlock happens when the Guard is destroyed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include "quern_core/detail/waiter.hpp"

namespace quern {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    explicit operator bool() const noexcept { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  Guard lock_blocking();
  std::optional<Guard> try_lock();

 private:
  void unlock();
  std::mutex m_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

}  // namespace quern
