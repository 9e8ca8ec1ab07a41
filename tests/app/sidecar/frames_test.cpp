/*
 * Checks the framing between app and daemon at three levels: forward_frames, which emits whole
 * frames until the stream ends or breaks; FrameStream, which tells why it stopped; and
 * write_frame, which produces them. Pipes stand in for the daemon's streams, and header builds the
 * length prefix by hand so that the tests do not rely on the writer they check.
 */
#include "sidecar/frames.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

#include "process/fd.hpp"

namespace {

// Lowest byte first: 1,048,577 is 0x100001 and gives 01 00 10 00.
std::string header(std::uint32_t n) {
  return {char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)};
}

// Everything forward_frames emits for `bytes` written into a pipe (by another thread: big frames
// do not fit the pipe buffer).
std::vector<std::string> frames_of(const std::string& bytes) {
  std::signal(SIGPIPE, SIG_IGN);  // the writer may outlive a reader that gave up
  auto pipe = process::make_pipe();
  EXPECT_TRUE(pipe);
  // The thread owns the write end, so the pipe closes when the thread ends and the reader sees the
  // end of its input. The write's result is ignored because it fails when the reader stops early.
  std::thread writer([&, w = std::move(pipe->write)] { (void)process::write_all(w.get(), std::as_bytes(std::span(bytes))); });
  std::vector<std::string> got;
  sidecar::forward_frames(pipe->read.get(), [&](std::string f) -> std::expected<void, std::string> {
    got.push_back(std::move(f));
    return {};
  });
  // Has to come before the join: after an oversized frame the writer may be blocked on a full
  // pipe, and only closing the read end releases it.
  pipe->read.reset();
  writer.join();
  return got;
}

TEST(ForwardFrames, TableOfFrameSizesAndBreaks) {
  const std::string mib(1'048'576, 'm');
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> emitted;
  };
  std::vector<Case> cases{
      {"two frames", header(2) + "{}" + header(13) + R"({"type":"ok"})", {"{}", R"({"type":"ok"})"}},
      {"empty frame", header(0) + header(2) + "{}", {"", "{}"}},
      {"1 MiB frame", header(1'048'576) + mib + header(2) + "{}", {mib, "{}"}},
      {"1 MiB + 1 ends the reader", header(2) + "{}" + header(1'048'577) + mib + "x", {"{}"}},
      {"output ends inside the length", header(2) + "{}" + "\x05\x00", {"{}"}},
      {"output ends inside the body", header(2) + "{}" + header(10) + "abc", {"{}"}},
      {"invalid UTF-8 is replaced", header(3) + "a\xFF" "b", {"a\xEF\xBF\xBD" "b"}},
  };
  for (auto& c : cases) EXPECT_EQ(frames_of(c.bytes), c.emitted) << c.name;
}

TEST(ForwardFrames, ReadFrameTellsWhyItStopped) {
  // Writes and reads on one thread, so the input must fit the pipe buffer.
  auto one = [](const std::string& bytes) {
    auto pipe = process::make_pipe();
    EXPECT_TRUE(process::write_all(pipe->write.get(), std::as_bytes(std::span(bytes))));
    pipe->write.reset();
    return sidecar::FrameStream(pipe->read.get()).next();
  };
  EXPECT_TRUE(std::holds_alternative<sidecar::FrameEnd>(one("")));
  // Ending inside the length is treated like ending between frames; only a cut body is a read
  // error.
  EXPECT_TRUE(std::holds_alternative<sidecar::FrameEnd>(one("\x01")));
  // No body follows the header, so the length is judged before any body is read.
  EXPECT_EQ(std::get<sidecar::FrameTooLarge>(one(header(1'048'577))).length, 1'048'577u);
  auto cut = one(header(5) + "ab");
  ASSERT_TRUE(std::holds_alternative<sidecar::FrameReadError>(cut));
  EXPECT_EQ(std::get<sidecar::FrameReadError>(cut).where, "payload");
}

TEST(WriteFrame, LengthIsLittleEndianAndAClosedReaderFailsOnTheLength) {
  auto pipe = process::make_pipe();
  ASSERT_TRUE(sidecar::write_frame(pipe->write.get(), R"({"cmd":"start"})"));
  char buf[32] = {};
  // Four length bytes and the 15 of the body.
  ASSERT_EQ(::read(pipe->read.get(), buf, sizeof buf), 19);
  EXPECT_EQ(std::string(buf, 4), header(15));
  pipe->read.reset();
  // Without this the write to a closed pipe would kill the test process instead of returning an
  // error.
  std::signal(SIGPIPE, SIG_IGN);
  auto broken = sidecar::write_frame(pipe->write.get(), "{}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "write len: Broken pipe");
}

}  // namespace
