/*
 * Follows the daemon's log text from raw chunks to batches of lines. LineSplitter turns chunks
 * into lines and keeps an unfinished one until more arrives; forward_lines reads a pipe, echoes
 * each line and hands lines on in batches, which end when full, after a quiet spell or at the end
 * of input. The helper forward runs it against a writer thread and collects both outputs.
 */
#include "sidecar/log_forward.hpp"

#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "sidecar_test/support.hpp"

namespace {

using namespace std::chrono_literals;

TEST(LineSplitter, SplitsOnLineFeedAndDropsTheCarriageReturnBeforeIt) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    // What finish returns: the text after the last line feed, or nothing if there is none.
    std::optional<std::string> last;
  };
  std::vector<Case> cases{
      {{"a\nb\n"}, {"a", "b"}, std::nullopt},
      {{"a\r\nb\r\n"}, {"a", "b"}, std::nullopt},
      {{"par", "tial\nrest"}, {"partial"}, "rest"},
      {{"x\r", "\ny"}, {"x"}, "y"},
      {{"\n\n"}, {"", ""}, std::nullopt},
      {{"mid\rdle\n"}, {"mid\rdle"}, std::nullopt},
  };
  for (auto& c : cases) {
    // A splitter carries text from one chunk to the next, so each case needs a new one. With "x\r"
    // and then "\ny", the CR has to be held back until the LF shows that it belongs to a line end.
    sidecar::LineSplitter splitter;
    std::vector<std::string> got;
    for (auto& chunk : c.chunks)
      for (auto& line : splitter.feed(chunk)) got.push_back(line);
    EXPECT_EQ(got, c.lines) << c.chunks.front();
    EXPECT_EQ(splitter.finish(), c.last) << c.chunks.front();
  }
}

struct Forwarded {
  std::vector<std::string> echoed;
  std::vector<sidecar::LogBatch> batches;
};

// Writes `chunks` into a pipe (all at once, or with `pause` between), closing it after `hold`.
Forwarded forward(std::vector<std::string> chunks, std::chrono::milliseconds pause = 0ms,
                  std::chrono::milliseconds hold = 0ms) {
  auto pipe = process::make_pipe();
  EXPECT_TRUE(pipe);
  // The write end moves into the thread and closes when it finishes, which is what lets
  // forward_lines return. The pause also follows the last chunk, so the pipe stays open for that
  // long plus the hold.
  std::thread writer([&, w = std::move(pipe->write)]() mutable {
    for (auto& c : chunks) {
      EXPECT_TRUE(process::write_all(w.get(), std::as_bytes(std::span(c))));
      std::this_thread::sleep_for(pause);
    }
    std::this_thread::sleep_for(hold);
  });
  Forwarded f;
  auto done = sidecar::forward_lines(std::move(pipe->read),
                                     {[&](const std::string& l) { f.echoed.push_back(l); },
                                      [&](sidecar::LogBatch b) { f.batches.push_back(std::move(b)); }});
  writer.join();
  // This holds for the text with invalid UTF-8 as well: stopping at such a line is not reported as
  // a failure.
  EXPECT_TRUE(done);
  return f;
}

std::string numbered_lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

std::vector<std::size_t> sizes(const Forwarded& f) {
  std::vector<std::size_t> out;
  for (auto& b : f.batches) out.push_back(b.size());
  return out;
}

TEST(ForwardLines, BurstsAreCutIntoBatchesOfAtMost32) {
  struct Case {
    int lines;
    std::chrono::milliseconds hold;  // the pipe stays open this long after the burst
    std::vector<std::size_t> batches;
  };
  // With 40 lines, 32 go out as a full batch and the other 8 follow, after the quiet spell if the
  // pipe is held for 300 ms, or at its close. Exactly 32 lines leave no empty batch behind, and no
  // input gives no batch.
  for (auto& c : std::vector<Case>{{40, 300ms, {32, 8}}, {40, 0ms, {32, 8}}, {100, 0ms, {32, 32, 32, 4}},
                                   {32, 0ms, {32}}, {0, 0ms, {}}}) {
    auto f = forward({numbered_lines(c.lines)}, 0ms, c.hold);
    EXPECT_EQ(sizes(f), c.batches) << c.lines << " lines";
    ASSERT_EQ(f.echoed.size(), static_cast<std::size_t>(c.lines));
    // Calling back() on an empty vector is undefined, and one case has no lines.
    if (c.lines) {
      EXPECT_EQ(f.echoed.back(), "line " + std::to_string(c.lines - 1));
    }
  }
}

TEST(ForwardLines, QuietPeriodFlushesWhatArrivedWithoutWaitingForMore) {
  // Two bursts 400 ms apart with the pipe open: the first goes out after 50 ms of quiet.
  auto f = forward({"a\nb\n", "c\n"}, 400ms);
  EXPECT_EQ(f.batches, (std::vector<sidecar::LogBatch>{{"a", "b"}, {"c"}}));
}

TEST(ForwardLines, LastLineWithoutLineEndIsForwarded) {
  // The end of input completes "two", which joins the batch still waiting with "one".
  auto f = forward({"one\ntwo"});
  EXPECT_EQ(f.batches, (std::vector<sidecar::LogBatch>{{"one", "two"}}));
}

TEST(ForwardLines, LineThatIsNotUtf8StopsThePumpAndKeepsWhatCameBefore) {
  // The line "good" is still waiting in a batch when the bad line stops the pump, so it has to be
  // flushed on that path too. The valid line "after" is neither echoed nor batched.
  auto f = forward({"good\nbad \xFF\nafter\n"});
  EXPECT_EQ(f.batches, (std::vector<sidecar::LogBatch>{{"good"}}));
  EXPECT_EQ(f.echoed, (std::vector<std::string>{"good"}));
}

}  // namespace
