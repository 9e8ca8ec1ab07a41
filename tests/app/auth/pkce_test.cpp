/*
 * Checks the values that start a sign-in: random verifier and state, the challenge derived from
 * the verifier, the choice of loopback redirect, and the login address that carries them. Random
 * output is judged by length, alphabet and uniqueness, while the derived values are compared with
 * fixed strings. The environment is passed in as a lookup function, so the loopback rows leave the
 * real one untouched.
 */
#include "auth/pkce.hpp"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace auth {
namespace {

bool base64url_alphabet(std::string_view s) {
  // "=" is not in the list, so padded output fails; an empty string passes, which is why callers
  // check the length as well.
  return s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string_view::npos;
}

TEST(Pkce, RandomValuesHaveTheirFormAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto verifier = generate_code_verifier();
    auto state = generate_state_nonce();
    // Unpadded base64url carries 6 bits per character: 32 bytes need 43 characters and 16 bytes
    // need 22.
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(state.size(), 22u);
    EXPECT_TRUE(base64url_alphabet(verifier) && base64url_alphabet(state)) << verifier << " " << state;
    EXPECT_TRUE(seen.insert(verifier).second);
    EXPECT_TRUE(seen.insert(state).second);
  }
}

TEST(Pkce, ChallengeIsBase64urlOfSha256) {
  // Expected values computed apart (Python hashlib + base64.urlsafe_b64encode, padding removed).
  EXPECT_EQ(code_challenge(std::string(43, 'A')), "DwBzhbb51LfusnSGBa_hqYSgo7-j8BTQnip4TOnlzRo");
  EXPECT_EQ(code_challenge(generate_code_verifier()).size(), 43u);
  // These bytes split into the 6-bit values 62, 63, 63, 62, which covers both characters where
  // base64url differs from plain base64.
  EXPECT_EQ(base64url("\xfb\xff\xfe"), "-__-");
  EXPECT_EQ(base64url("f"), "Zg");
  EXPECT_EQ(base64url("fo"), "Zm8");
  EXPECT_EQ(base64url(""), "");
}

TEST(LoopbackEnabled, Table) {
  struct Case {
    const char* svc;
    const char* hud;
    bool want;
  };
  // SVC_USE_LOOPBACK wins when it holds a value it recognises, on or off. Otherwise only "0",
  // "false" or "no" in HUD_USE_LOOPBACK turns loopback off, and the default is on.
  const Case cases[] = {
      {nullptr, nullptr, true},
      {"1", "0", true},
      {"true", "no", true},
      {"yes", nullptr, true},
      {"0", "1", false},
      {"false", nullptr, false},
      {"no", "1", false},
      // Other values of SVC_USE_LOOPBACK (not trimmed, case-sensitive) leave it to HUD_USE_LOOPBACK.
      {"TRUE", nullptr, true},
      {" 1", "0", false},
      {"NO", "no", false},
      {"", "false", false},
      {nullptr, "0", false},
      {nullptr, "No", true},
      {nullptr, "", true},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an unset variable, which is distinct from one set to "".
    std::map<std::string, const char*> env{{"SVC_USE_LOOPBACK", c.svc}, {"HUD_USE_LOOPBACK", c.hud}};
    EXPECT_EQ(loopback_enabled([&](const char* name) { return env[name]; }), c.want)
        << (c.svc ? c.svc : "<unset>") << " / " << (c.hud ? c.hud : "<unset>");
  }
}

TEST(LoginUrl, PairsInOrderAndFormEncoded) {
  // The "+" must leave as %2B, since a form decoder would read a bare one as a space and the
  // challenge would no longer match.
  auto url = build_login_url("https://app.example", "http://127.0.0.1:5555/auth-callback", "st_ate-1", "ch+al/le");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url,
            "https://app.example/login?redirect=http%3A%2F%2F127.0.0.1%3A5555%2Fauth-callback&state=st_ate-1"
            "&code_challenge=ch%2Bal%2Fle&code_challenge_method=S256");
  auto scheme = build_login_url("http://127.0.0.1:9", "sonavox://auth-callback", "s", "c");
  ASSERT_TRUE(scheme);
  EXPECT_EQ(*scheme,
            "http://127.0.0.1:9/login?redirect=sonavox%3A%2F%2Fauth-callback&state=s&code_challenge=c"
            "&code_challenge_method=S256");
  for (auto bad : {"", "   ", "not a url", "://x"}) {
    auto refused = build_login_url(bad, "r", "s", "c");
    ASSERT_FALSE(refused) << bad;
    // Only the prefix is compared, leaving the rest of the message free to vary with the input.
    EXPECT_TRUE(refused.error().starts_with("bad app url: ")) << refused.error();
  }
}

}  // namespace
}  // namespace auth
