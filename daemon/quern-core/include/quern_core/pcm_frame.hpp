// PcmFrame: one mixer output frame, and the immutable shared byte buffer it carries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quern_core/audio_ring.hpp"

namespace quern {

// An immutable, reference-counted byte buffer. Copies share the bytes; the last copy frees them.
// It converts to and from a raw pointer so that a ring slot can hold it as a plain atomic word and
// hand ownership over only on a successful claim.
class SharedBytes {
 public:
  SharedBytes() noexcept = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes);
  SharedBytes(const SharedBytes& other) noexcept;
  SharedBytes(SharedBytes&& other) noexcept;
  SharedBytes& operator=(SharedBytes other) noexcept;
  ~SharedBytes();

  std::span<const std::uint8_t> span() const noexcept;
  const std::uint8_t* data() const noexcept { return span().data(); }
  std::size_t size() const noexcept { return span().size(); }
  bool empty() const noexcept { return size() == 0; }
  long use_count() const noexcept;

  // Gives up ownership without releasing it; pair with from_raw.
  void* into_raw() && noexcept;
  // Takes over a reference produced by into_raw.
  static SharedBytes from_raw(void* raw) noexcept;

 private:
  struct Block;
  explicit SharedBytes(Block* b) noexcept : block_(b) {}
  Block* block_ = nullptr;
};

struct PcmFrame {
  SharedBytes bytes;             // interleaved s16le pairs: channel 0 microphone, channel 1 system
  std::uint64_t seq = 0;         // 0 for the first frame of a session, then one more per frame
  std::int64_t captured_at = 0;  // wall clock, ms since the Unix epoch (0 before the epoch)
};

template <>
struct RingSlot<PcmFrame> {
  struct Slot {
    std::atomic<void*> bytes{nullptr};
    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::int64_t> captured_at{0};
  };
  struct Raw {
    void* bytes;
    std::uint64_t seq;
    std::int64_t captured_at;
  };
  static void store(Slot& s, PcmFrame&& f) noexcept {
    s.bytes.store(std::move(f.bytes).into_raw(), std::memory_order_relaxed);
    s.seq.store(f.seq, std::memory_order_relaxed);
    s.captured_at.store(f.captured_at, std::memory_order_relaxed);
  }
  static Raw peek(const Slot& s) noexcept {
    return {s.bytes.load(std::memory_order_relaxed), s.seq.load(std::memory_order_relaxed),
            s.captured_at.load(std::memory_order_relaxed)};
  }
  static PcmFrame adopt(Raw r) noexcept { return {SharedBytes::from_raw(r.bytes), r.seq, r.captured_at}; }
  static void release(Raw r) noexcept { (void)SharedBytes::from_raw(r.bytes); }
};

using FrameRing = AudioRing<PcmFrame>;
using SampleRing = AudioRing<float>;

}  // namespace quern
