// AudioRing: a bounded lock-free FIFO with one writer and any number of takers, whose full-ring
// writes discard the oldest entry instead of waiting.
//
// Invariants:
//  - Only the writer advances `write_`; an entry becomes visible when `write_` moves past it
//    (release), after its slot was fully stored.
//  - An entry is owned by whoever wins the compare-and-swap that moves `read_` past it. A taker
//    copies the slot before its claim; a losing taker forgets that copy without releasing
//    anything it refers to (see RingSlot::adopt / forget).
//  - The writer stores into a slot only while occupancy < capacity, so a slot is reused only after
//    `read_` has moved past it. Indices are 64-bit and never wrap in practice, so there is no ABA.
//  - Slots are atomics, so a taker racing a writer that reuses the slot reads stale or mixed
//    values without a data race; such a copy always loses its claim and is dropped.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

namespace quern {

// How one element lives in a ring slot. The primary template handles small trivially copyable
// elements (samples); element types that own resources specialise it (PcmFrame does).
//   Slot     a default-constructible type made of atomics
//   Raw      a trivially copyable snapshot of a slot
//   store    writer side: move the element into the slot (ownership moves into the ring)
//   peek     taker side: snapshot without taking ownership
//   adopt    turn a snapshot whose claim succeeded into an owned element
//   release  free a snapshot that the ring still owns (used when the ring is destroyed)
template <class T, class = void>
struct RingSlot {
  static_assert(std::is_trivially_copyable_v<T>, "specialise quern::RingSlot for this element type");
  static_assert(std::atomic<T>::is_always_lock_free, "element needs a lock-free atomic slot");
  using Slot = std::atomic<T>;
  using Raw = T;
  static void store(Slot& s, T&& v) noexcept { s.store(v, std::memory_order_relaxed); }
  static Raw peek(const Slot& s) noexcept { return s.load(std::memory_order_relaxed); }
  static T adopt(Raw r) noexcept { return r; }
  static void release(Raw) noexcept {}
};

enum class PushLoss : std::uint8_t { none, lost };

template <class T>
class AudioRing {
  using Traits = RingSlot<T>;

 public:
  // `capacity` is rounded up to a power of two (at least 1).
  explicit AudioRing(std::size_t capacity)
      : capacity_(std::bit_ceil(capacity == 0 ? std::size_t{1} : capacity)),
        mask_(capacity_ - 1),
        slots_(std::make_unique<typename Traits::Slot[]>(capacity_)) {}

  AudioRing(const AudioRing&) = delete;
  AudioRing& operator=(const AudioRing&) = delete;

  ~AudioRing() {
    const auto w = write_.load(std::memory_order_acquire);
    for (auto r = read_.load(std::memory_order_acquire); r < w; ++r)
      Traits::release(Traits::peek(slots_[r & mask_]));
  }

  std::size_t capacity() const noexcept { return capacity_; }

  // Writer only. Returns the element back, untouched, when the ring is full.
  std::optional<T> push(T value) noexcept {
    if (try_push(value)) return std::nullopt;
    return std::optional<T>(std::move(value));
  }

  // Writer only. Appends, discarding the oldest entry while the ring stays full, at most
  // `capacity` times; after that the new element is given up. Reports at most one loss per call,
  // whether an old entry or the new one was lost.
  PushLoss push_overwrite(T value) noexcept {
    if (try_push(value)) return PushLoss::none;
    bool discarded = false;
    for (std::size_t i = 0; i < capacity_; ++i) {
      // A taker may empty the ring between the failed push and this take: only an entry this call
      // really took counts as lost.
      discarded |= pop().has_value();
      if (try_push(value)) return discarded ? PushLoss::lost : PushLoss::none;
    }
    return PushLoss::lost;
  }

  // Any taker. The oldest element, or nothing when the ring is empty.
  std::optional<T> pop() noexcept {
    auto r = read_.load(std::memory_order_acquire);
    for (;;) {
      const auto w = write_.load(std::memory_order_acquire);
      if (r >= w) return std::nullopt;
      const auto raw = Traits::peek(slots_[r & mask_]);
      if (read_.compare_exchange_weak(r, r + 1, std::memory_order_acq_rel, std::memory_order_acquire))
        return Traits::adopt(raw);
      // Lost the claim: `r` now holds the index someone else left; the snapshot is forgotten.
    }
  }

  // Any taker. Takes up to `max` of the oldest elements with one claim and writes them to `out`;
  // returns how many. For plain elements only (samples): the copies must need no adoption.
  std::size_t pop_many(T* out, std::size_t max) noexcept
    requires std::is_same_v<typename Traits::Raw, T>
  {
    auto r = read_.load(std::memory_order_acquire);
    for (;;) {
      const auto w = write_.load(std::memory_order_acquire);
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(w > r ? w - r : 0, max));
      if (n == 0) return 0;
      for (std::size_t i = 0; i < n; ++i) out[i] = Traits::peek(slots_[(r + i) & mask_]);
      if (read_.compare_exchange_weak(r, r + n, std::memory_order_acq_rel, std::memory_order_acquire)) return n;
    }
  }

  // Occupancy at the moment of the call.
  std::size_t len() const noexcept {
    const auto r = read_.load(std::memory_order_acquire);
    const auto w = write_.load(std::memory_order_acquire);
    return w > r ? static_cast<std::size_t>(w - r) : 0;
  }
  bool is_full() const noexcept { return len() >= capacity_; }

  // For tests: the raw counters.
  std::uint64_t read_index() const noexcept { return read_.load(std::memory_order_acquire); }
  std::uint64_t write_index() const noexcept { return write_.load(std::memory_order_acquire); }

 private:
  bool try_push(T& value) noexcept {
    const auto w = write_.load(std::memory_order_relaxed);
    const auto r = read_.load(std::memory_order_acquire);
    if (w - r >= capacity_) return false;
    Traits::store(slots_[w & mask_], std::move(value));
    write_.store(w + 1, std::memory_order_release);
    return true;
  }

  const std::size_t capacity_;
  const std::size_t mask_;
  std::unique_ptr<typename Traits::Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> write_{0};
  alignas(64) std::atomic<std::uint64_t> read_{0};
};

}  // namespace quern
