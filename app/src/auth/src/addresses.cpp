/*
 * Resolves the base addresses of the API and the web app: an environment variable comes first,
 * then, for the API alone, an override, and last the value compiled in. The choosing functions get
 * their candidates as arguments, while the parameterless ones look them up again on each call, so
 * no choice is cached here.
 */
#include "auth/addresses.hpp"

#include <cstdlib>

#include "base/utf8.hpp"
#include "overrides/overrides.hpp"

#ifndef SONAVOX_API_BASE_URL
#error "SONAVOX_API_BASE_URL must be defined by the build"
#endif
#ifndef SONAVOX_APP_BASE_URL
#error "SONAVOX_APP_BASE_URL must be defined by the build"
#endif

namespace auth {
namespace {

std::optional<std::string_view> env_text(const char* name) {
  // The view points into the environment block, so it holds only until that variable changes; both
  // choosing functions copy it.
  const char* value = std::getenv(name);
  if (!value || !base::valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::string choose_proxy_base_url(std::optional<std::string_view> env,
                                  std::optional<std::string_view> endpoint_override) {
  // Blanks alone count as unset, but a value that counts is returned untrimmed.
  if (env && !base::trim_white_space(*env).empty()) return std::string(*env);
  if (endpoint_override) return std::string(*endpoint_override);
  return SONAVOX_API_BASE_URL;
}

// Only the ends are stripped: "host/v1//" gives "host/v1".
std::string host_of_base_url(std::string_view base) {
  while (base.starts_with("https://")) base.remove_prefix(8);
  while (base.starts_with("http://")) base.remove_prefix(7);
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string choose_app_base_url(std::optional<std::string_view> env) {
  if (env) return std::string(*env);
  return SONAVOX_APP_BASE_URL;
}

std::string proxy_base_url() {
  const std::string* endpoint = ENDPOINT_OVERRIDE.get();
  return choose_proxy_base_url(env_text("VELMORA_PROXY_URL"),
                               endpoint ? std::optional<std::string_view>(*endpoint) : std::nullopt);
}

std::string proxy_host() { return host_of_base_url(proxy_base_url()); }

std::string app_base_url() { return choose_app_base_url(env_text("VELMORA_APP_URL")); }

}  // namespace auth
