#pragma once
// URLs in logs: a sign-in callback carries one-time codes in its query, so every query value (and a
// fragment, which can carry tokens too) is replaced by its length before a URL is logged:
//   sonavox://auth-callback?code=abc&state=xy  ->  sonavox://auth-callback?code=<3>&state=<2>

#include <string>
#include <string_view>

namespace shell {

std::string redact_url_query(std::string_view url);

}  // namespace shell
