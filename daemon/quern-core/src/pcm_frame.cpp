/*
 * Reference counting behind SharedBytes: a non-empty handle owns one count on a heap block, and
 * the block goes with the last count. into_raw and from_raw carry a count through a plain pointer
 * without changing it.
 */
#include "quern_core/pcm_frame.hpp"

#include <utility>

namespace quern {

struct SharedBytes::Block {
  std::atomic<long> refs{1};
  std::vector<std::uint8_t> bytes;
};

SharedBytes::SharedBytes(std::vector<std::uint8_t> bytes) : block_(new Block{{1}, std::move(bytes)}) {}

SharedBytes::SharedBytes(const SharedBytes& other) noexcept : block_(other.block_) {
  if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

SharedBytes::SharedBytes(SharedBytes&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}

SharedBytes& SharedBytes::operator=(SharedBytes other) noexcept {
  std::swap(block_, other.block_);
  return *this;
}

SharedBytes::~SharedBytes() {
  // fetch_sub returns the old count, so 1 means this was the last owner. acq_rel makes the other
  // owners' last uses happen before the delete.
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
}

std::span<const std::uint8_t> SharedBytes::span() const noexcept {
  if (!block_) return {};
  return {block_->bytes.data(), block_->bytes.size()};
}

long SharedBytes::use_count() const noexcept {
  return block_ ? block_->refs.load(std::memory_order_relaxed) : 0;
}

void* SharedBytes::into_raw() && noexcept { return std::exchange(block_, nullptr); }

SharedBytes SharedBytes::from_raw(void* raw) noexcept { return SharedBytes(static_cast<Block*>(raw)); }

}  // namespace quern
