#include "auth/addresses.hpp"

#include <gtest/gtest.h>

#include "sidecar_test/support.hpp"

namespace auth {
namespace {

constexpr const char* kBuiltIn = SONAVOX_API_BASE_URL;

TEST(ProxyBaseUrl, Table) {
  struct Case {
    std::optional<std::string> env, override_value;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, kBuiltIn},
      {std::nullopt, "https://override.example", "https://override.example"},
      {"http://127.0.0.1:9", "https://override.example", "http://127.0.0.1:9"},
      // Taken exactly as set: a trailing "/" stays (the request address gets two), so do blanks.
      {"https://api.example/", std::nullopt, "https://api.example/"},
      {"  https://api.example", std::nullopt, "  https://api.example"},
      // Empty or only white space (Unicode too) counts as unset.
      {"", "https://override.example", "https://override.example"},
      {"   ", "https://override.example", "https://override.example"},
      {"\u00a0\t\u3000", std::nullopt, kBuiltIn},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_proxy_base_url(c.env, c.override_value), c.want) << c.env.value_or("<unset>");
}

TEST(ProxyHost, Table) {
  struct Case {
    std::string base, want;
  };
  const Case cases[] = {
      {"https://api.example", "api.example"},
      {"https://https://api.example//", "api.example"},
      {"http://localhost:8080/api/", "localhost:8080/api"},
      {"https://http://x", "x"},
      // http before https is not removed twice over: https is only looked for first.
      {"http://https://x", "https://x"},
      {"  https://api.example", "  https://api.example"},
      {"ftp://x/", "ftp://x"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of_base_url(c.base), c.want) << c.base;
}

TEST(AppBaseUrl, EmptyIsReturnedAsItIs) {
  EXPECT_EQ(choose_app_base_url(std::nullopt), SONAVOX_APP_BASE_URL);
  EXPECT_EQ(choose_app_base_url(""), "");
  EXPECT_EQ(choose_app_base_url("  "), "  ");
  EXPECT_EQ(choose_app_base_url("http://127.0.0.1:5"), "http://127.0.0.1:5");
}

TEST(Addresses, ReadTheEnvironmentOnEveryCall) {
  sidecar_test::ScopedEnv proxy("VELMORA_PROXY_URL", "http://127.0.0.1:1/");
  sidecar_test::ScopedEnv app("VELMORA_APP_URL", "\xff\xfe");  // not UTF-8: counts as unset
  EXPECT_EQ(proxy_base_url(), "http://127.0.0.1:1/");
  EXPECT_EQ(proxy_host(), "127.0.0.1:1");
  EXPECT_EQ(app_base_url(), SONAVOX_APP_BASE_URL);
  ::setenv("VELMORA_PROXY_URL", "\xff", 1);
  EXPECT_EQ(proxy_base_url(), kBuiltIn);
}

}  // namespace
}  // namespace auth
