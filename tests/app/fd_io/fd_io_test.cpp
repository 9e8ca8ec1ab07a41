#include "fd_io/fd_io.hpp"

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace std::string_view_literals;

std::string read_all(int fd) {
  std::string out;
  std::array<char, 256> buf{};
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) out.append(buf.data(), static_cast<std::size_t>(n));
  return out;
}

// A server's error body or a handed-over link written into a log line must stay on that line:
// otherwise it can end the line early and forge one of its own below it.
TEST(WriteLine, OutsideTextStaysOnItsOneLine) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const std::array cases{
      Case{"[auth] plain"sv, "[auth] plain\n"sv},
      Case{"[auth] oauth exchange failed: bad\n[auth] FAKE-LINE"sv,
           "[auth] oauth exchange failed: bad\\n[auth] FAKE-LINE\n"sv},
      Case{"a\r\nb"sv, "a\\r\\nb\n"sv},
      Case{"nul\0after"sv, "nul\\0after\n"sv},
      Case{"tab\tand \xff\xfe bytes"sv, "tab\tand \xff\xfe bytes\n"sv},
      Case{""sv, "\n"sv},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_TRUE(fd_io::write_line(fds[1], std::string(c.text)));
    ::close(fds[1]);
    EXPECT_EQ(read_all(fds[0]), c.want) << c.text;
    ::close(fds[0]);
  }
}

}  // namespace
