/*
 * Sends calls through a router that holds a small grant table, recording plugin functions and an
 * app handler that acts by command name. Plugin commands must pass the grant check for the calling
 * window's label, while other commands go to the app handler. Every call made through the
 * fixture's route helper is also checked for exactly one reply, even when the handler answers
 * twice, throws or drops the call.
 */
#include "shell/router.hpp"

#include <gtest/gtest.h>

#include "shell/testing/fake_app.hpp"

namespace {

using base::Json;
using base::Result;

// Records every reply a call gets, so "exactly one reply" is checked, not assumed.
struct Replies {
  std::vector<Result<Json>> got;
  // The callback holds a pointer to this object, so the resolver must be gone, or already
  // answered, before the object is.
  shell::ResolverPtr resolver() {
    return std::make_shared<shell::Resolver>([this](Result<Json> r) { got.push_back(std::move(r)); });
  }
};

struct RouterFixture : ::testing::Test {
  std::shared_ptr<shell::testing::FakeApp> app = std::make_shared<shell::testing::FakeApp>();
  std::vector<std::string> app_calls;
  std::vector<std::string> plugin_calls;
  shell::ResolverPtr kept;

  // Declared after the members its handler uses, so it is destroyed before them. The handler
  // returns true for a call it has taken and false for a command it doesn't know.
  shell::Router router{shell::GrantTable({{"plugin:window|hide", {"hud", "transcript"}},
                                           {"plugin:window|set_position", {"hud"}},
                                           {"plugin:menu|new", {"hud"}}}),
                       [this](const shell::AppHandlePtr&, shell::Invoke call) {
                         app_calls.push_back(call.command + "@" + call.window_label);
                         if (call.command == "get_app_version") return call.resolver->resolve("0.1.0"), true;
                         // Answers twice on purpose of the test: only the 1 may arrive.
                         if (call.command == "twice") return call.resolver->resolve(1), call.resolver->resolve(2), true;
                         if (call.command == "explode") throw std::runtime_error("boom");
                         // The stored copy keeps the resolver alive after the handler returns, so
                         // the call stays open until `kept` is reset.
                         if (call.command == "keep") return kept = call.resolver, true;
                         if (call.command == "forget") return true;
                         return false;
                       }};

  // plugin:menu|new is granted in the table but gets no function here, which the test for missing
  // implementations relies on.
  RouterFixture() {
    for (auto name : {"plugin:window|hide", "plugin:window|set_position"})
      router.add_plugin_command(name, [this](const shell::AppHandlePtr&, shell::Invoke& call) {
        plugin_calls.push_back(call.command + "@" + call.window_label);
        call.resolver->resolve(nullptr);
      });
  }

  Result<Json> route(std::string command, std::string label, Json args = Json::object()) {
    Replies replies;
    router.route(app, {std::move(command), std::move(args), std::move(label), replies.resolver()});
    // Releases a resolver held by "keep" while `replies` still exists; its error reply is sent at
    // this point and must be in before the count below.
    kept.reset();
    EXPECT_EQ(replies.got.size(), 1u) << "every call gets exactly one reply";
    return replies.got.empty() ? Result<Json>(std::unexpected(std::string("no reply"))) : replies.got.front();
  }
};

TEST_F(RouterFixture, PluginCommandsRunOnlyForGrantedWindowLabels) {
  EXPECT_TRUE(route("plugin:window|hide", "transcript"));
  EXPECT_TRUE(route("plugin:window|set_position", "hud"));
  auto refused = route("plugin:window|set_position", "transcript");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "plugin:window|set_position not allowed on window 'transcript'");
  // Neither granted nor registered, so it is refused even for the hud window.
  EXPECT_FALSE(route("plugin:updater|check", "hud"));
  EXPECT_EQ(plugin_calls, (std::vector<std::string>{"plugin:window|hide@transcript", "plugin:window|set_position@hud"}));
  EXPECT_TRUE(app_calls.empty()) << "plugin commands never reach the app's handler";
}

// Permission follows the label the call arrives with, so a page can't borrow the hud's grants by
// naming it in its arguments.
TEST_F(RouterFixture, ALabelInTheArgumentsIsIgnored) {
  auto refused = route("plugin:window|set_position", "transcript", {{"label", "hud"}, {"windowLabel", "hud"}});
  EXPECT_FALSE(refused);
  EXPECT_TRUE(plugin_calls.empty());
}

TEST_F(RouterFixture, GrantedCommandWithoutAnImplementationIsAnsweredWithAnError) {
  auto r = route("plugin:menu|new", "hud");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plugin:menu|new is not supported by this shell");
}

TEST_F(RouterFixture, AppCommandsAreOpenToEveryWindowAndAnswerOnce) {
  for (auto label : {"hud", "transcript", "layer-toggle"}) EXPECT_EQ(route("get_app_version", label), Json("0.1.0"));
  EXPECT_EQ(route("twice", "hud"), Json(1)) << "the first answer wins";
}

TEST_F(RouterFixture, UnknownThrowingAndAbandonedCallsStillGetOneErrorReply) {
  struct Case { std::string command, error; };
  // "forget" loses its resolver as the call ends, "keep" only when the helper resets it; both give
  // the same error.
  const Case cases[] = {
      {"no_such_command", "unknown command: no_such_command"},
      {"explode", "boom"},
      {"forget", "command dropped without a reply"},
      {"keep", "command dropped without a reply"},
  };
  for (const auto& c : cases) {
    auto r = route(c.command, "hud");
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error(), c.error) << c.command;
  }
}

}  // namespace
