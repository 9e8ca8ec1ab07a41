/*
 * Pins the URL helpers with inputs and expected outputs: which hosts count as this machine, how
 * form values are escaped, how query pairs join an address, and how a status code reads as text.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

#include "http/client.hpp"

namespace http {
namespace {

TEST(IsLoopbackUrl, Table) {
  struct Case {
    std::string url;
    bool want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3737/api/token?token=x", true},
      {"http://127.1.2.3/", true},
      {"http://localhost/", true},
      {"http://LOCALHOST:9/", true},
      {"http://app.localhost/", true},
      {"http://[::1]:80/", true},
      {"http://0.0.0.0:5/", true},
      {"http://localhost./", true},
      {"https://api.example/", false},
      {"http://127.example.com/", false},
      {"http://128.0.0.1/", false},
      {"http://localhost.example/", false},
      {"http://user@api.example/?u=http://127.0.0.1", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.want) << c.url;
}

TEST(FormUrlencode, Table) {
  struct Case {
    std::string in, want;
  };
  // A space becomes a plus, so a real plus must become %2B. Escaping works on UTF-8 bytes, which
  // is why é gives two escapes.
  const Case cases[] = {
      {"", ""},
      {"aZ09*-._", "aZ09*-._"},
      {"a b", "a+b"},
      {"http://x:1/y", "http%3A%2F%2Fx%3A1%2Fy"},
      {"a+b&c=d", "a%2Bb%26c%3Dd"},
      {"~", "%7E"},
      {"é", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_urlencode(c.in), c.want) << c.in;
}

TEST(WithQueryPairs, AppendsToTheParsedAddress) {
  EXPECT_EQ(with_query_pairs("https://app.example/login", {{"a", "1 2"}, {"b", "/"}}).value(),
            "https://app.example/login?a=1+2&b=%2F");
  // New pairs follow the existing query, and the fragment is dropped.
  EXPECT_EQ(with_query_pairs("https://app.example/login?x=1#frag", {{"a", "1"}}).value(),
            "https://app.example/login?x=1&a=1");
  EXPECT_EQ(with_query_pairs("HTTPS://App.Example", {}).value(), "https://App.Example/");
  // Empty or relative input has no scheme and host to build on, so it is an error.
  EXPECT_FALSE(with_query_pairs("", {}));
  EXPECT_FALSE(with_query_pairs("/login", {}));
}

TEST(StatusText, KnownAndUnknown) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(599), "599");
}

}  // namespace
}  // namespace http
