/*
 * Checks the functions that decide how a link is logged, opened or taken from the command line.
 * Each test walks a table of inputs with the result expected of them, so a new rule is one more
 * row. The rows share no state and may stand in any order.
 */
#include "shell/redact.hpp"

#include <gtest/gtest.h>

#include "shell/deep_link.hpp"
#include "shell/opener.hpp"

namespace {

// A value runs from the first equals sign to the next ampersand or hash, so a=1=2 holds 1=2 and
// shows as <3>. Text without an equals sign is hidden whole, and so is a fragment:
// access_token=secret gives 12 + 1 + 6 = 19.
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

TEST(LinkForLog, ShowsAParsedAddressRedactedAndAnythingElseByItsLength) {
  using namespace std::string_literals;
  // Owning strings, because rows with the s suffix are temporaries that a view would outlive. The
  // suffix keeps the bytes after an embedded NUL, where a plain literal would be cut off.
  struct Case {
    std::string in, out;
  };
  // A parsed address counts the percent-encoded value: SECRET, a NUL and the byte C3 make
  // SECRET%00%C3, 6 + 3 + 3 = 12. A refused one counts raw bytes.
  const Case cases[] = {
      {"sonavox://auth-callback?code=SECRET&state=xy", "sonavox://auth-callback?code=<6>&state=<2>"},
      {"HTTPS://Example.com/a b?q=SECRET#SECRET", "https://example.com/a%20b?q=<6>#<6>"},
      // Callbacks the parser refuses keep their code to themselves.
      {"sonavox://auth callback?code=SECRET&state=xy", "<44 bytes>"},
      {"sonavox://auth-callback:99999?code=SECRET", "<41 bytes>"},
      {"sonavox://[::1?code=SECRET", "<26 bytes>"},
      {"sonavox://auth\0callback?code=SECRET"s, "<35 bytes>"},
      {"/usr/bin/Sonavox", "<16 bytes>"},
      {"code=SECRET", "<11 bytes>"},
      {"", "<0 bytes>"},
      // Line breaks, NULs and bytes that are not UTF-8 never reach the line as they are.
      {"sonavox://x\n[auth] FAKE-LINE?code=SECRET", "<40 bytes>"},
      {"sonavox://auth-callback/\r\n[auth]\tFAKE?code=SECRET\n", "sonavox://auth-callback/[auth]FAKE?code=<6>"},
      {"sonavox://auth-callback/\xff\xfe?code=SECRET\0\xc3"s, "sonavox://auth-callback/%FF%FE?code=<12>"},
      {"sonavox://auth-callback?code=SECRET&\x85[auth]%0A=1", "sonavox://auth-callback?code=<6>&%85[auth]%0A=<1>"},
  };
  for (const auto& c : cases) {
    auto shown = shell::link_for_log(c.in);
    EXPECT_EQ(shown, c.out) << c.in;
    EXPECT_EQ(shown.find("SECRET"), std::string::npos) << c.in;
    // Bytes from 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned (above
    // 0x7e).
    for (char ch : shown) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.in << " shows byte " << int(ch);
  }
}

TEST(OpenerScope, AllowsWebMailAndPhoneLinksOnly) {
  const std::vector<std::string> scopes{"mailto:*", "tel:*", "http://*", "https://*"};
  struct Case { std::string_view url; bool allowed; };
  // A matching prefix is not enough: a space or line break later in the link refuses it too. The
  // case of the scheme does not matter.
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
  // The first argument is skipped even when it looks like a link. Matches keep their order and
  // spelling, and the scheme must match whole, so sonavoxx does not count.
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
