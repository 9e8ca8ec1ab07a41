#pragma once
// The two addresses of the back end: the API base address every JSON, file and health call of the
// app is sent to, and the web-app address whose pages open in the person's browser. Both are read
// afresh on every call, so a change of the environment inside the process takes effect at once.

#include <optional>
#include <string>
#include <string_view>

namespace auth {

// The API base address: `VELMORA_PROXY_URL` exactly as set, unless it is unset, not valid UTF-8 or
// only white space; then the endpoint.txt override; then the built-in address. Never normalised:
// callers append "/oauth-exchange" and the like, so a trailing "/" gives a doubled one.
std::string proxy_base_url();

// The API base address without its leading "https://" and "http://" prefixes (each removed as often
// as it occurs, https first) and without trailing "/"; a port and a path stay.
std::string proxy_host();

// The web-app address: `VELMORA_APP_URL` exactly as set (also when empty) unless it is unset or not
// valid UTF-8; then the built-in web-app address.
std::string app_base_url();

// The rules themselves, over the values read (nullopt for an unset variable or an empty cell).
std::string choose_proxy_base_url(std::optional<std::string_view> env,
                                  std::optional<std::string_view> endpoint_override);
std::string host_of_base_url(std::string_view base);
std::string choose_app_base_url(std::optional<std::string_view> env);

}  // namespace auth
