/*
 * Pins down which value switches IPC tracing on, and that wrapping a dispatcher adds one trace
 * line before and one after a call without changing its answer or its reply.
 */
#include "sonavox_lib/ipc_trace.hpp"

#include <gtest/gtest.h>

#include "shell/testing/fake_app.hpp"
#include "trace_capture.hpp"

namespace {

using Steps = std::vector<std::string>;

TEST(IpcTrace, OnlyExactlyOneTurnsItOn) {
  struct Case {
    const char* value;
    bool on;
  };
  // The match is exact: a blank on either side, a longer number or the word true leaves tracing
  // off, just like an unset or empty value.
  const Case cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"true", false},
                        {"1 ", false},    {" 1", false}, {"11", false}, {"1", true}};
  for (auto [value, on] : cases) EXPECT_EQ(sonavox_lib::ipc_trace_enabled(value), on) << (value ? value : "(unset)");
}

// A dispatcher that knows one command and answers it.
bool knows_ping(const shell::AppHandlePtr&, shell::Invoke call) {
  if (call.command != "ping") return false;
  // The test reads the reply without waiting, so it relies on the resolver calling back before the
  // handler returns.
  call.resolver->resolve("pong");
  return true;
}

TEST(IpcTrace, TwoStepsPerCallWhenOn) {
  auto app = std::make_shared<shell::testing::FakeApp>();
  struct Case {
    bool trace;
    std::string command;
    bool recognised;
    Steps steps;
  };
  const Case cases[] = {
      {true, "ping", true, {"ipc|HANDLER got ping", "ipc|HANDLER returned true"}},
      {true, "no_such_command", false, {"ipc|HANDLER got no_such_command", "ipc|HANDLER returned false"}},
      {false, "ping", true, {}},
      {false, "no_such_command", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.trace ? " traced" : " untraced"));
    auto handler = sonavox_lib::wrap_ipc_trace(knows_ping, c.trace);
    std::optional<shell::Result<shell::Json>> reply;
    auto resolver = std::make_shared<shell::Resolver>([&](shell::Result<shell::Json> r) { reply = std::move(r); });
    // Nothing but the handler call runs while stderr is captured, so a traced call must give
    // exactly two steps and an untraced one an empty list.
    testing::internal::CaptureStderr();
    bool recognised = handler(app, {c.command, shell::Json::object(), "hud", resolver});
    auto steps = sonavox_lib_test::trace_steps(testing::internal::GetCapturedStderr());
    EXPECT_EQ(recognised, c.recognised);
    EXPECT_EQ(steps, c.steps);
    // The call itself reaches the dispatcher unchanged either way.
    if (c.recognised) {
      EXPECT_EQ(reply, shell::Result<shell::Json>("pong"));
    }
  }
}

}  // namespace
