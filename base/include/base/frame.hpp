#pragma once
// Daemon frames: a 4-byte little-endian body length, then that many bytes of UTF-8 JSON. The same
// format runs both ways between the desktop app and the daemon. Pure functions, no I/O.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr std::uint32_t kMaxFrameBody = 1'048'576;

// 4-byte length then the body, in one buffer.
std::string encode_frame(std::string_view body);

struct OversizedFrame {
  std::uint32_t length;
  std::string text() const;  // "oversized frame: <length> bytes"
};

// Incremental reader: feed bytes as they arrive, in any split; take complete bodies off the front.
// An oversized length is reported as soon as its 4 length bytes are in, before any body byte.
class FrameReader {
 public:
  FrameReader() { buf_.reserve(4096); }

  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view bytes);

  // The next complete body; nothing while more bytes are needed; the error once the length field
  // of the next frame exceeds the limit (it stays reported: the stream cannot be resynchronised).
  std::expected<std::optional<std::string_view>, OversizedFrame> next();

  // Bytes held for an incomplete frame.
  std::size_t buffered() const noexcept { return buf_.size() - start_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;  // the front of the unread bytes; compacted on the next feed
};

}  // namespace base
