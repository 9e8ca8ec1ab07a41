/*
 * Checks the two string functions that deal with the token in an engine URL: full_url adds it for
 * the connection, and redact_url_token masks it for display. Both are run over tables of inputs
 * and exact results, with no network.
 */
#include "hud_transport/url_token.hpp"

#include <gtest/gtest.h>

namespace hud_transport {
namespace {

TEST(FullUrl, AppendsTheTokenAsQueryParameter) {
  struct Case {
    const char* url;
    std::optional<std::string> token;
    const char* want;
  };
  // The separator is & when the URL already has a query and ? when it has none. An empty token is
  // treated like an absent one, and no bare "token=" is added.
  const Case cases[] = {
      {"ws://localhost:3737/ws?role=sidecar", "abc", "ws://localhost:3737/ws?role=sidecar&token=abc"},
      {"ws://localhost:3737/ws", "abc", "ws://localhost:3737/ws?token=abc"},
      {"ws://localhost:3737/ws?role=sidecar", "", "ws://localhost:3737/ws?role=sidecar"},
      {"ws://localhost:3737/ws?role=sidecar", std::nullopt, "ws://localhost:3737/ws?role=sidecar"},
  };
  for (const auto& c : cases) EXPECT_EQ(full_url(c.url, c.token), c.want) << c.url;
}

TEST(RedactUrlToken, HidesEveryTokenValueAtAParameterBoundary) {
  // A match needs the exact name "token" right after ? or &, so xtoken, token_id and a path
  // segment stay as they are. The value ends at the next & or at the end, and an empty value is
  // masked too.
  const std::pair<const char*, const char*> cases[] = {
      {"ws://h:1/ws?role=sidecar&token=abc", "ws://h:1/ws?role=sidecar&token=***"},
      {"ws://h/ws?token=abc&role=sidecar", "ws://h/ws?token=***&role=sidecar"},
      {"ws://h/ws?token=", "ws://h/ws?token=***"},
      {"ws://h/ws?role=sidecar", "ws://h/ws?role=sidecar"},
      {"ws://h/ws", "ws://h/ws"},
      {"ws://h/?token=a&x=1&token=b", "ws://h/?token=***&x=1&token=***"},
      {"ws://h/?xtoken=a&token=b", "ws://h/?xtoken=a&token=***"},
      {"ws://h/?token_id=a&mytoken=b", "ws://h/?token_id=a&mytoken=b"},
      {"ws://h/token=a?x=1", "ws://h/token=a?x=1"},
      {"ws://h/?&&token=s3cr3t&", "ws://h/?&&token=***&"},
  };
  for (auto [url, want] : cases) EXPECT_EQ(redact_url_token(url), want) << url;
}

}  // namespace
}  // namespace hud_transport
