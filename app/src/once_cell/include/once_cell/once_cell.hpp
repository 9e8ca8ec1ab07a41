#pragma once
// A value that starts empty, is set at most once (a later set is ignored) and is then read from any
// thread without locking. Used for the override statics and the boot-trace start and path.

#include <atomic>
#include <optional>
#include <utility>

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // Returns whether this call stored the value. A set racing with another set loses quietly: the
  // cell never changes once a writer has claimed it.
  bool set(T value) {
    State expected = State::empty;
    if (!m_state.compare_exchange_strong(expected, State::writing, std::memory_order_acquire)) return false;
    m_value.emplace(std::move(value));
    m_state.store(State::set, std::memory_order_release);
    return true;
  }

  // nullptr while empty (or while the one writer is still storing).
  const T* get() const {
    return m_state.load(std::memory_order_acquire) == State::set ? &*m_value : nullptr;
  }

  bool has_value() const { return get() != nullptr; }

 private:
  enum class State : unsigned char { empty, writing, set };
  std::atomic<State> m_state{State::empty};
  std::optional<T> m_value;
};
