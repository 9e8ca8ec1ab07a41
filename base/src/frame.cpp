/*
 * Packs and unpacks messages as a four-byte little-endian length followed by the body. feed()
 * appends received bytes to one buffer, and next() takes whole frames from it by advancing start_,
 * so one feed can yield several frames.
 */
#include "base/frame.hpp"

#include <cstring>

namespace base {

std::string encode_frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  // Lowest byte first: a body of 258 bytes starts with 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(body);
  return out;
}

std::string OversizedFrame::text() const { return "oversized frame: " + std::to_string(length) + " bytes"; }

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
  if (start_ > 0) {
    // Compact lazily: the bodies handed out by next() stay valid until this point.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void FrameReader::feed(std::string_view bytes) {
  feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::optional<std::string_view>, OversizedFrame> FrameReader::next() {
  const auto avail = buf_.size() - start_;
  if (avail < 4) return std::nullopt;
  const auto* p = buf_.data() + start_;
  const std::uint32_t len = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                            static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  // Tested before the wait for the body, so a bad length is reported once its four bytes are in.
  // start_ does not move, so later calls return the same error.
  if (len > kMaxFrameBody) return std::unexpected(OversizedFrame{len});
  if (avail - 4 < len) return std::nullopt;
  start_ += 4 + static_cast<std::size_t>(len);
  return std::string_view(reinterpret_cast<const char*>(p + 4), len);
}

}  // namespace base
