/*
 * Checks the steps of a sign-in callback: recognising the deep link, taking code and state out of
 * its query, and building the JSON body that exchanges the code. Each step is called directly with
 * plain values, so no browser, listener or server is needed. The expected error texts and JSON are
 * compared exactly, so a changed wording or key order fails here.
 */
#include "auth/sign_in.hpp"

#include <gtest/gtest.h>

namespace auth {
namespace {

TEST(DeepLinkRoute, Table) {
  struct Case {
    std::string url;
    bool callback;
  };
  // The route may be the host, whatever the user, port or path around it, or the whole path once
  // leading slashes are dropped. A longer name, a further path segment or a mention in the query
  // does not match.
  const Case cases[] = {
      {"sonavox://auth-callback?code=a&state=b", true},
      {"sonavox://auth-callback", true},
      {"sonavox:///auth-callback?code=a", true},  // empty host, the route in the path
      {"sonavox:auth-callback?code=a", true},
      {"sonavox://x//auth-callback", true},
      {"sonavox://user@auth-callback:99/whatever", true},
      {"sonavox://auth-callback-2?code=a", false},
      {"sonavox://open?x=auth-callback", false},
      {"sonavox://host/auth-callback/more", false},
      {"sonavox://", false},
  };
  for (const auto& c : cases) {
    auto parsed = base::parse_url(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
    EXPECT_EQ(is_auth_callback(*parsed), c.callback) << c.url;
  }
}

TEST(CallbackParams, Table) {
  struct Case {
    std::string query;
    std::string code, state, error;
  };
  const Case cases[] = {
      {"code=c1&state=s1", "c1", "s1", ""},
      {"state=s1&code=c%2B1+x", "c1", "s1", ""},  // replaced below: decoding
      {"code=a&code=b&state=s&state=t", "b", "t", ""},
      {"c%6Fde=decoded-key&state=s", "decoded-key", "s", ""},
      {"code=&state=", "", "", ""},
      {"state=s", "", "", "missing 'code' in callback"},
      {"code=c", "", "", "missing 'state' in callback"},
      {"", "", "", "missing 'code' in callback"},
  };
  for (auto c : cases) {
    // The row's "c1" is only a placeholder: %2B decodes to "+" and a bare "+" to a space, so
    // "c%2B1+x" must give "c+1 x".
    if (c.query.starts_with("state=s1&code=c%2B1")) c.code = "c+1 x";
    auto params = callback_params(c.query);
    // An empty error marks a row that must succeed. Code is looked for before state, so an empty
    // query reports the missing code; a key that is present with an empty value is accepted.
    if (!c.error.empty()) {
      ASSERT_FALSE(params) << c.query;
      EXPECT_EQ(params.error(), c.error);
      continue;
    }
    ASSERT_TRUE(params) << c.query << ": " << params.error();
    EXPECT_EQ(params->code, c.code) << c.query;
    EXPECT_EQ(params->state, c.state) << c.query;
  }
}

TEST(ExchangeBody, KeysInOrderAndRedirectOnlyForLoopback) {
  // Without a redirect the key is left out entirely, not sent as null.
  EXPECT_EQ(exchange_body("c", "v", "hud-1", std::nullopt).dump(),
            R"({"app_version":"0.1.0","code":"c","code_verifier":"v","device_id":"hud-1","platform":"macos"})");
  EXPECT_EQ(exchange_body("c", "v", "hud-1", "http://127.0.0.1:7/auth-callback").dump(),
            R"({"app_version":"0.1.0","code":"c","code_verifier":"v","device_id":"hud-1","platform":"macos",)"
            R"("redirect_uri":"http://127.0.0.1:7/auth-callback"})");
}

}  // namespace
}  // namespace auth
