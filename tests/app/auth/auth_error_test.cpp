/*
 * Checks how a JSON error body becomes an AuthErrorBody, and how such a value decides between
 * refreshing, wiping and the text to show. The first table feeds raw strings to
 * parse_auth_error_body; the second builds its bodies by hand, so a change in the parser does not
 * disturb the policy rows. Neither table needs a keychain or a server.
 */
#include "auth/auth_error.hpp"

#include <gtest/gtest.h>

namespace auth {
namespace {

TEST(AuthErrorBody, Table) {
  struct Case {
    std::string body;
    std::optional<AuthErrorBody> want;
  };
  // Nullopt means the body could not be understood, while {} is understood and gives the defaults.
  // The nested form forgives wrong types: code 5 becomes "" and refresh_hint "yes" becomes false.
  // When "error" is not an object, the flat keys are read instead.
  const Case cases[] = {
      {R"({"error":{"code":"revoked","details":{"refresh_hint":true}}})", AuthErrorBody{"revoked", true, ""}},
      {R"({"error":{"code":"session_cap_elapsed","message":"Daily limit"}})",
       AuthErrorBody{"session_cap_elapsed", false, "Daily limit"}},
      {R"({"error":{"code":5,"message":["x"],"details":{"refresh_hint":"yes"}}})", AuthErrorBody{"", false, ""}},
      {R"({"error":{}})", AuthErrorBody{}},
      {R"({"code":"session_not_found","refresh_hint":true,"message":"gone","extra":1})",
       AuthErrorBody{"session_not_found", true, "gone"}},
      {R"({"message":"only a message"})", AuthErrorBody{"", false, "only a message"}},
      {R"({})", AuthErrorBody{}},
      {R"({"error":"text","code":"revoked"})", AuthErrorBody{"revoked", false, ""}},
      // The flat form refuses wrong types and repeated keys.
      {R"({"code":7})", std::nullopt},
      {R"({"refresh_hint":"true"})", std::nullopt},
      {R"({"code":"a","code":"b"})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"[1,2]", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_auth_error_body(c.body), c.want) << c.body;
}

TEST(RejectionPolicy, Table) {
  struct Case {
    AuthErrorBody body;
    // The two flags are independent: session_cap_elapsed refreshes but keeps the tokens, and a
    // refresh hint on "revoked" turns on the refresh without stopping the wipe.
    bool try_refresh, wipe;
    std::string text;
  };
  const std::string revoked = "This session was revoked. Sign in again.";
  const std::string invalid = "Session invalid or expired — sign in again.";
  const Case cases[] = {
      {{"revoked", false, ""}, false, true, revoked},
      {{"revoked", true, ""}, true, true, revoked},
      {{"session_revoked", false, "Signed out elsewhere"}, false, true, "Signed out elsewhere"},
      {{"refresh_reuse_detected", false, ""}, false, true, invalid},
      {{"session_not_found", false, ""}, true, true, "This session no longer exists. Sign in again."},
      {{"session_cap_elapsed", false, ""}, true, false, invalid},
      {{"something_new", false, ""}, true, true, invalid},
      {{"", false, ""}, true, true, invalid},
  };
  for (const auto& c : cases) {
    auto policy = rejection_policy(c.body);
    EXPECT_EQ(policy.try_refresh, c.try_refresh) << c.body.code;
    EXPECT_EQ(policy.wipe, c.wipe) << c.body.code;
    EXPECT_EQ(rejection_message(c.body), c.text) << c.body.code;
  }
}

}  // namespace
}  // namespace auth
