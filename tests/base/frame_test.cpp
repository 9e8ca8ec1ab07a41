/*
 * Encodes bodies into length-prefixed frames and reads them back through FrameReader, first cut
 * into pieces of several sizes and then at the edges: a body at the limit, a length over it, an
 * unfinished frame. The reader keeps fed bytes between calls, so read_all calls next() until it
 * has nothing more to give before it feeds the next piece. Prefixes built by le32 check the format
 * without relying on encode_frame.
 */
#include "base/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using base::encode_frame;
using base::FrameReader;

// Lowest byte first: 10 becomes 0a 00 00 00.
std::string le32(std::uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return s;
}

// Feeds `stream` in pieces of `chunk` bytes and collects every body, stopping at an error.
struct Outcome {
  std::vector<std::string> bodies;
  std::optional<std::uint32_t> oversized;
  std::size_t left = 0;
};
Outcome read_all(const std::string& stream, std::size_t chunk) {
  FrameReader r;
  Outcome out;
  // substr shortens the last piece by itself; a chunk of 0 would never advance.
  for (std::size_t at = 0; at < stream.size() && !out.oversized; at += chunk) {
    r.feed(std::string_view(stream).substr(at, chunk));
    for (;;) {
      auto n = r.next();
      if (!n) {
        out.oversized = n.error().length;
        break;
      }
      // An empty optional means more bytes are needed, whereas a frame with an empty body is a
      // value and gets collected.
      if (!*n) break;
      out.bodies.emplace_back(**n);
    }
  }
  out.left = r.buffered();
  return out;
}

TEST(FrameReader, DecodesTheSameFramesWhateverTheSplit) {
  const std::string stream = encode_frame(R"({"cmd":"ping"})") + encode_frame("") + encode_frame(R"({"cmd":"stop"})");
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{17}, stream.size()}) {
    const auto o = read_all(stream, chunk);
    EXPECT_EQ(o.bodies, (std::vector<std::string>{R"({"cmd":"ping"})", "", R"({"cmd":"stop"})"})) << "chunk " << chunk;
    EXPECT_FALSE(o.oversized);
    EXPECT_EQ(o.left, 0u);
  }
}

TEST(FrameReader, TheLimitIsInclusiveAndAnOversizedLengthIsRefusedBeforeItsBody) {
  const std::string big(base::kMaxFrameBody, ' ');
  auto at_limit = read_all(encode_frame(big), 65536);
  ASSERT_EQ(at_limit.bodies.size(), 1u);
  EXPECT_EQ(at_limit.bodies[0].size(), 1'048'576u);

  FrameReader r;
  r.feed(le32(1'048'577));  // no body byte at all
  auto n = r.next();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "oversized frame: 1048577 bytes");
  r.feed(std::string("more"));
  EXPECT_FALSE(r.next());  // the stream cannot be resynchronised
}

TEST(FrameReader, PartialFrameWaitsForTheRest) {
  FrameReader r;
  r.feed(le32(10) + "abc");
  auto n = r.next();
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);
  // The four length bytes and the three body bytes stay buffered.
  EXPECT_EQ(r.buffered(), 7u);
}

TEST(EncodeFrame, LengthCountsUtf8BytesNotCharacters) {
  const std::string body = "{\"m\":\"a — b\"}";  // the dash is 3 bytes
  const auto f = encode_frame(body);
  EXPECT_EQ(f.substr(0, 4), le32(static_cast<std::uint32_t>(body.size())));
  EXPECT_EQ(body.size(), 15u);
  EXPECT_EQ(f.substr(4), body);
}

}  // namespace
