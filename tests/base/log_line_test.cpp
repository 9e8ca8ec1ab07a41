/*
 * Writes lines through log_line to a temporary file and reads the file back, once from eight
 * threads at the same time and once from a single thread. The first test rebuilds what a thread
 * should have written and follows the threads separately, so their lines may alternate in any
 * order, but none may be torn, lost or out of turn within its own thread.
 */
#include "base/log_line.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Threads writing lines at once to one unbuffered stream, as every thread writes to standard error:
// each line must come out whole, on a line of its own.
TEST(LogLine, LinesOfConcurrentWritersNeverMix) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::tmpfile(), &std::fclose);
  ASSERT_NE(file, nullptr);
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  auto line_of = [](int thread, int n) {
    // The tail is 0 to 36 characters long, so neighbouring lines differ in length.
    return "[t" + std::to_string(thread) + "] line " + std::to_string(n) + " " + std::string(n % 37, 'x');
  };
  {
    // Leaving this block joins the writers, so the file is complete before it is rewound.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n) base::log_line(line_of(t, n), file.get());
      });
  }
  std::rewind(file.get());
  std::string all;
  char chunk[4096];
  while (auto got = std::fread(chunk, 1, sizeof chunk, file.get())) all.append(chunk, got);

  std::vector<int> next(kThreads, 0);
  std::istringstream lines(all);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_TRUE(line.starts_with("[t") && line.size() > 3) << line;
    // A single digit is enough only while kThreads is at most 10.
    int t = line[2] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line, line_of(t, next[t])) << "line " << count;
    ++next[t];
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LogLine, EndsTheTextWithOneNewline) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::tmpfile(), &std::fclose);
  ASSERT_NE(file, nullptr);
  base::log_line("[hud] rendering: painting on the CPU", file.get());
  base::log_line("", file.get());
  std::rewind(file.get());
  char out[128] = {};
  auto got = std::fread(out, 1, sizeof out, file.get());
  EXPECT_EQ(std::string(out, got), "[hud] rendering: painting on the CPU\n\n");
}

}  // namespace
