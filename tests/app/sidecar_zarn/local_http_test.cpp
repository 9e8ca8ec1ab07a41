/*
 * Checks the token swap and the knowledge base reload over loopback HTTP against a stub engine
 * that has its own port, pid and token. Both calls return either the parsed JSON reply or an error
 * string, and each table row names the reply or the start of the error it expects. The rows of a
 * table share one stub, so what the stub has counted or stored carries over from row to row.
 * Nothing is thrown for a refused, slow or failing request: it comes back as an error value.
 */
#include "sidecar_zarn/local_http.hpp"

#include <gtest/gtest.h>

#include "sidecar_test/stub_engine.hpp"

namespace {

using namespace std::chrono_literals;
using base::Json;

// An empty optional is a read that worked and found no token. That differs from `keychain_down`
// below, where the read itself fails, and the two must give different errors.
sidecar_zarn::TokenReader token_is(std::optional<std::string> token) {
  return [token]() -> base::Result<std::optional<std::string>> { return token; };
}

TEST(SwapToken, ReachesOnlyTheEngineThisAppStarted) {
  sidecar_test::StubEngine engine("per-run-token");
  ASSERT_TRUE(engine.ok());
  // A live process that does not listen on the engine's port. Its pid is real, so only a check of
  // who owns the port can tell it from the engine.
  auto stranger = process::spawn({"/bin/sleep", {"30"}, {}, std::nullopt, process::Stdio::null, process::Stdio::null,
                                  process::Stdio::null});
  ASSERT_TRUE(stranger);
  struct Case {
    std::string name;
    sidecar_zarn::TokenReader reader;
    std::string engine_token;
    int engine_pid;
    std::optional<Json> result;
    std::string error_prefix;
    // The stub's running total after this row, not the row's own count. The refused rows leave it
    // at 0, so a successful row placed earlier would raise the number for all rows after it.
    int swaps_after;
  };
  auto keychain_down = []() -> base::Result<std::optional<std::string>> {
    return std::unexpected(std::string("keychain read access_token: the keyring stopped answering"));
  };
  std::vector<Case> cases{
      {"no access token", token_is(std::nullopt), engine.token(), engine.pid(), std::nullopt, "no access token in Keychain", 0},
      {"keychain error", keychain_down, engine.token(), engine.pid(), std::nullopt,
       "keychain read access_token: the keyring stopped answering", 0},
      {"a stranger on the port", token_is("jwt-1"), engine.token(), stranger->pid(), std::nullopt, "POST /api/token: the listener on port", 0},
      {"no engine running", token_is("jwt-1"), engine.token(), 0, std::nullopt, "POST /api/token: ", 0},
      {"wrong engine token", token_is("jwt-1"), "other", engine.pid(), std::nullopt,
       R"(token swap HTTP 401 Unauthorized: {"error":"bad token"})", 0},
      {"our engine", token_is("jwt-2"), engine.token(), engine.pid(), Json{{"ok", true}}, "", 1},
  };
  for (auto& c : cases) {
    auto r = sidecar_zarn::swap_token(c.reader, engine.port(), c.engine_token, c.engine_pid);
    if (c.result) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.result) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.name << ": " << r.error();
    }
    EXPECT_EQ(engine.state()["token_swaps"], c.swaps_after) << c.name;
  }
  // The refused rows offered "jwt-1", so finding "jwt-2" shows that the stored token came from the
  // one accepted swap.
  EXPECT_EQ(engine.state()["device_token"], "jwt-2");
  (void)stranger->kill();
  (void)stranger->wait();
}

TEST(ReloadKb, RepliesStatusesAndTransportFailures) {
  sidecar_test::StubEngine engine("per-run-token");
  ASSERT_TRUE(engine.ok());
  struct Case {
    std::string name;
    nlohmann::json script;
    // The slow row delays the reply by 3000 ms against a limit of 400 ms, so the client gives up
    // first. The other rows get 15 s, which they should never come near.
    std::chrono::milliseconds timeout;
    std::optional<Json> result;
    std::string error_prefix;
  };
  std::vector<Case> cases{
      {"ok", nlohmann::json::object(), 15s, Json::parse(R"({"ok":true,"reloads":1})"), ""},
      {"2xx with an empty body is null", {{"reload", {{"status", 200}}}}, 15s, Json(nullptr), ""},
      {"500 with an object", {{"reload", {{"status", 500}, {"body", {{"error", "index busy"}}}}}}, 15s, std::nullopt,
       R"(kb reload HTTP 500 Internal Server Error: {"error":"index busy"})"},
      {"engine too slow", {{"reload", {{"delay_ms", 3000}}}}, 400ms, std::nullopt, "POST /api/kb/reload: Timeout was reached"},
  };
  for (auto& c : cases) {
    // The script has to be in place before the request whose reply it shapes.
    engine.post("/test/script", c.script);
    auto r = sidecar_zarn::reload_kb(engine.port(), engine.token(), c.timeout);
    // `Json(nullptr)` still fills the optional, so the empty 2xx body takes the success branch and
    // is compared with null. Only `std::nullopt` means that an error is expected.
    if (c.result) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.result) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.name << ": " << r.error();
    }
  }
  // Nothing listens on this port, so the connection is refused at once and the error differs from
  // the timeout above.
  auto refused = sidecar_zarn::reload_kb(sidecar_test::free_port(), engine.token());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("POST /api/kb/reload: Couldn't connect to server")) << refused.error();
}

}  // namespace
