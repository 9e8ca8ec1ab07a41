#pragma once
// URLs in logs: a sign-in callback carries one-time codes in its query, so every query value (and a
// fragment, which can carry tokens too) is replaced by its length before a URL is logged:
//   sonavox://auth-callback?code=abc&state=xy  ->  sonavox://auth-callback?code=<3>&state=<2>

#include <string>
#include <string_view>

namespace shell {

std::string redact_url_query(std::string_view url);

// A link or launch argument from outside, as a log line shows it. An address the URL parser takes
// is shown serialised (printable ASCII only) and redacted as above; anything else by its length
// alone ("<41 bytes>"): a callback the parser refused may still carry its code, and its raw bytes
// (line feeds, NULs, broken UTF-8) could forge or break log lines.
std::string link_for_log(std::string_view text);

}  // namespace shell
