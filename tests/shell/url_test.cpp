#include "shell/redact.hpp"

#include <gtest/gtest.h>

#include "shell/deep_link.hpp"
#include "shell/opener.hpp"

namespace {

TEST(RedactUrlQuery, ReplacesEveryQueryValueAndFragmentByItsLength) {
  struct Case { std::string_view in, out; };
  const Case cases[] = {
      {"sonavox://auth-callback?code=abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG&state=0123456789abcdefghijkl",
       "sonavox://auth-callback?code=<43>&state=<22>"},
      {"sonavox://auth-callback", "sonavox://auth-callback"},
      {"https://x.test/p?", "https://x.test/p?"},
      {"https://x.test/p?a=&b=1", "https://x.test/p?a=<0>&b=<1>"},
      {"https://x.test/p?token", "https://x.test/p?<5>"},
      {"https://x.test/p?a=1=2", "https://x.test/p?a=<3>"},
      {"https://x.test/p?a=1&&b=22", "https://x.test/p?a=<1>&&b=<2>"},
      {"https://x.test/cb#access_token=secret", "https://x.test/cb#<19>"},
      {"https://x.test/cb?code=abc#frag", "https://x.test/cb?code=<3>#<4>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::redact_url_query(c.in), c.out) << c.in;
}

TEST(OpenerScope, AllowsWebMailAndPhoneLinksOnly) {
  const std::vector<std::string> scopes{"mailto:*", "tel:*", "http://*", "https://*"};
  struct Case { std::string_view url; bool allowed; };
  const Case cases[] = {
      {"https://velmora.test/help", true}, {"http://example.test", true},   {"mailto:help@velmora.test", true},
      {"tel:+15550100", true},             {"HTTPS://EXAMPLE.TEST/A", true}, {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},      {"sonavox://auth-callback", false}, {"ftp://x.test", false},
      {"https:x.test", false},             {"//x.test", false},               {"", false},
      {"https://x.test/a b", false},       {"https://x.test/\n", false},      {"data:text/html,x", false},
      {"smb://host/share", false},         {"https\t://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::opener_allows(scopes, c.url), c.allowed) << c.url;
  EXPECT_FALSE(shell::opener_allows({}, "https://x.test"));
}

TEST(DeepLinkUrls, PicksTheAppSchemeFromArgumentsAfterTheProgram) {
  const std::vector<std::string> schemes{"sonavox"};
  struct Case { std::vector<std::string> argv; std::vector<std::string> urls; };
  const Case cases[] = {
      {{"Sonavox"}, {}},
      {{"sonavox://not-the-program"}, {}},
      {{"Sonavox", "sonavox://auth-callback?code=1", "--flag", "SONAVOX://x"},
       {"sonavox://auth-callback?code=1", "SONAVOX://x"}},
      {{"Sonavox", "https://x.test", "sonavoxx://y", "sonavox", "/tmp/sonavox:z"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::deep_link_urls(c.argv, schemes), c.urls);
}

}  // namespace
