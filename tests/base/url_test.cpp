/*
 * Feeds tables of input to parse_url and compares the outcome with fixed text. The first table
 * looks at a parsed URL from four sides: its serialised form, the host and port to connect to, and
 * the target to request. The second pins the error text of refused input, and the third checks
 * only the serialised form, or that there is none, for links handed to the program.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base {
namespace {

// One input and what the parsed URL must answer; host has no brackets around an IPv6 address, and
// target is path and query without the fragment.
struct ParseCase {
  const char* input;
  const char* href;
  const char* host;
  int port;  // port_or_default(), -1 for none
  const char* target;
};

TEST(ParseUrl, SerialisesTheWayTheStandardDoes) {
  const ParseCase cases[] = {
      {"ws://localhost:3737/ws?role=sidecar", "ws://localhost:3737/ws?role=sidecar", "localhost", 3737,
       "/ws?role=sidecar"},
      {"WS://LocalHost:80/a", "ws://localhost/a", "localhost", 80, "/a"},
      {"wss://example.com:443", "wss://example.com/", "example.com", 443, "/"},
      {"wss://example.com:8443?x", "wss://example.com:8443/?x", "example.com", 8443, "/?x"},
      {"ws://[::1]:9000/x", "ws://[::1]:9000/x", "::1", 9000, "/x"},
      {"ws://[0:0:0:0:0:0:0:1]/", "ws://[::1]/", "::1", 80, "/"},
      {"ws://[2001:DB8:0:0:1:0:0:1]/", "ws://[2001:db8::1:0:0:1]/", "2001:db8::1:0:0:1", 80, "/"},
      {"ws://[::ffff:192.168.0.1]/", "ws://[::ffff:c0a8:1]/", "::ffff:c0a8:1", 80, "/"},
      {"ws://[1::]/", "ws://[1::]/", "1::", 80, "/"},
      {"ws://0x7f.1/", "ws://127.0.0.1/", "127.0.0.1", 80, "/"},
      {"ws://2130706433/", "ws://127.0.0.1/", "127.0.0.1", 80, "/"},
      {"ws://0177.0.0.01/", "ws://127.0.0.1/", "127.0.0.1", 80, "/"},
      {"ws://127.0.0.1./", "ws://127.0.0.1/", "127.0.0.1", 80, "/"},
      {"ws://ex%41mple.com/", "ws://example.com/", "example.com", 80, "/"},
      {"ws://example.com/a/./b/../c", "ws://example.com/a/c", "example.com", 80, "/a/c"},
      {"ws://example.com/a/%2e%2E/b/.", "ws://example.com/b/", "example.com", 80, "/b/"},
      {"ws://example.com/a/b/..", "ws://example.com/a/", "example.com", 80, "/a/"},
      {"ws://h/a b?x y'#f g", "ws://h/a%20b?x%20y%27#f%20g", "h", 80, "/a%20b?x%20y%27"},
      {"ws://h/\xC3\xA9", "ws://h/%C3%A9", "h", 80, "/%C3%A9"},
      {"ws:\\\\h\\p", "ws://h/p", "h", 80, "/p"},
      {"ws:///x", "ws://x/", "x", 80, "/"},
      {"  ws://h/\t p\n ", "ws://h/%20p", "h", 80, "/%20p"},
      {"ws://user:pa ss@h/", "ws://user:pa%20ss@h/", "h", 80, "/"},
      {"http://h:80/", "http://h/", "h", 80, "/"},
      {"localhost:3737", "localhost:3737", "", -1, "3737"},
      {"mailto:a@b", "mailto:a@b", "", -1, "a@b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = parse_url(c.input);
    // error() may be called only when there is no value; the streamed message is evaluated only if
    // the assertion fails.
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->host_for_connect(), c.host);
    EXPECT_EQ(url->port_or_default() ? int(*url->port_or_default()) : -1, c.port);
    EXPECT_EQ(url->request_target(), c.target);
  }
}

TEST(ParseUrl, RefusesWithTheParsersText) {
  // A scheme has to start with a letter, so "3737:x" counts as relative. In 09.1 the leading 0
  // makes the part octal, where 9 is no digit, and the host is refused as an IPv4 address instead
  // of being taken for a name. %2F is decoded before the host is checked, and the resulting slash
  // is not allowed there.
  const std::pair<const char*, const char*> cases[] = {
      {"", "relative URL without a base"},
      {"/ws?role=sidecar", "relative URL without a base"},
      {"3737:x", "relative URL without a base"},
      {"ws://", "empty host"},
      {"ws://:80/", "empty host"},
      {"ws://h:99999/", "invalid port number"},
      {"ws://h:8a/", "invalid port number"},
      {"ws://[::1/", "invalid IPv6 address"},
      {"ws://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"ws://[1::2::3]/", "invalid IPv6 address"},
      {"ws://[::1.2.3.256]/", "invalid IPv6 address"},
      {"ws://1.2.3.256/", "invalid IPv4 address"},
      {"ws://1.2.3.4.5/", "invalid IPv4 address"},
      {"ws://09.1/", "invalid IPv4 address"},
      {"ws://exa mple.com/", "invalid domain character"},
      {"ws://h%2F/", "invalid domain character"},
      {"ws://h\xC3\xA9/", "invalid international domain name"},
  };
  for (auto [input, error] : cases) {
    auto url = parse_url(input);
    ASSERT_FALSE(url.has_value()) << input << " parsed as " << url->href();
    EXPECT_EQ(url.error(), error) << input;
  }
}

// Opened deep links and second-launch arguments are serialised with the same parser.
TEST(ParseUrl, SerialisesOpenedLinks) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // An https URL without a path gains a slash, while a scheme unknown to the standard keeps its
  // text after the colon. Backslashes become slashes in an https path but stay as they are in its
  // query.
  const Case cases[] = {
      {"sonavox://auth-callback?code=a&state=b", "sonavox://auth-callback?code=a&state=b"},
      {"SONAVOX://auth-callback", "sonavox://auth-callback"},
      {"HTTPS://Example.COM", "https://example.com/"},
      {"https://example.com:8443/a b?q=1#f", "https://example.com:8443/a%20b?q=1#f"},
      {"  https://example.com/x \n", "https://example.com/x"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"HTTP://example.com?x=1", "http://example.com/?x=1"},
      {"https://example.com\\a\\b?x=\\", "https://example.com/a/b?x=\\"},
      {"sonavox:", "sonavox:"},
      {"http://user@host/", "http://user@host/"},
      {"", std::nullopt},
      {"not a url", std::nullopt},
      {"/relative/path", std::nullopt},
      {"1http://x", std::nullopt},
      {"https://", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://example.com:80a/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    EXPECT_EQ(url ? std::optional(url->href()) : std::nullopt, c.want) << c.in;
  }
}

}  // namespace
}  // namespace base
