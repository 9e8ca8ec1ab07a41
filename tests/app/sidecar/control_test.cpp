/*
 * Sends control commands through sidecar_control with a pipe in place of the daemon's stdin, then
 * checks the bytes that come out. The handle and the test share one SidecarCells, whose stdin_fd
 * is the pipe's write end. A frame is a four-byte length followed by the JSON text, and a refused
 * command gives an error text instead.
 */
#include "sidecar/sidecar.hpp"

#include <gtest/gtest.h>

#include "sidecar/supervisor.hpp"
#include "sidecar_test/support.hpp"

namespace {

using base::Json;

struct ControlCase {
  std::string name;
  std::optional<std::string> cmd;
  std::optional<Json> payload;
  std::string frame_body;  // empty with `error` set
  std::string error;
};

TEST(SidecarControl, WritesOneFrameWithSortedKeysOrFailsWithItsText) {
  // The keys go in as on, cmd, channel and are expected in the frame as channel, cmd, on.
  Json ordered = Json::object();
  ordered["on"] = true;
  ordered["cmd"] = "mute";
  ordered["channel"] = 1;
  // The case below takes 1,048,575 of these letters; the two JSON quotes bring the text to
  // 1,048,577 bytes, one over 1 MiB. The size is that of the serialised text, not of the string.
  std::string huge(1'048'577, 'a');
  std::vector<ControlCase> cases{
      {"cmd only", "start", std::nullopt, R"({"cmd":"start"})", ""},
      {"payload wins over cmd", "start", Json{{"cmd", "stop"}}, R"({"cmd":"stop"})", ""},
      {"payload keys sorted", std::nullopt, ordered, R"({"channel":1,"cmd":"mute","on":true})", ""},
      {"any JSON value", std::nullopt, Json::array({1, "x"}), R"([1,"x"])", ""},
      {"neither", std::nullopt, std::nullopt, "", "missing cmd or payload"},
      {"too large", std::nullopt, Json(huge.substr(0, 1'048'575)), "", "command payload too large: 1048577 bytes"},
      {"not UTF-8", "\xFF", std::nullopt, "", "json: "},
  };
  for (auto& c : cases) {
    auto cells = std::make_shared<sidecar::SidecarCells>();
    auto pipe = process::make_pipe();
    cells->stdin_fd = std::move(pipe->write);
    sidecar::DaemonHandle handle(cells);
    auto result = sidecar::sidecar_control(c.cmd, c.payload, handle);
    if (!c.error.empty()) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_TRUE(result.error().starts_with(c.error)) << c.name << ": " << result.error();
      continue;
    }
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_TRUE(result->is_null());
    // Closing the write end first makes the read return 0 if no frame was written, where it would
    // otherwise block.
    cells->stdin_fd.reset();
    // The longest expected frame is 4 + 36 = 40 bytes, so one read into 64 has room for it.
    std::string got(64, '\0');
    auto n = ::read(pipe->read.get(), got.data(), got.size());
    // A failed read gives -1, which as an unsigned size would be enormous.
    got.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    ASSERT_GE(got.size(), 4u) << c.name;
    // The two low length bytes are enough for bodies this short. Going through unsigned char keeps
    // a byte above 127 from turning negative.
    auto len = static_cast<std::uint32_t>(static_cast<unsigned char>(got[0]) | static_cast<unsigned char>(got[1]) << 8);
    EXPECT_EQ(len, c.frame_body.size()) << c.name;
    EXPECT_EQ(got.substr(4), c.frame_body) << c.name;
  }
}

TEST(SidecarControl, NoDaemonMeansStdinUnavailable) {
  sidecar::DaemonHandle handle(std::make_shared<sidecar::SidecarCells>());
  auto result = sidecar::sidecar_control("start", std::nullopt, handle);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "sidecar stdin unavailable (daemon not running?)");
}

}  // namespace
