#pragma once
// Building request and page addresses: a base URL parsed and serialized by the same parser the
// client connects with, plus query pairs in application/x-www-form-urlencoded form.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Form encoding of one name or value: ASCII letters, digits and "*-._" stay, a space becomes "+",
// every other byte "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);

// `base` parsed as an absolute URL, with the pairs appended to its query in order. The error is
// the parser's text ("bad app url: " is the caller's prefix).
std::expected<std::string, std::string> with_query_pairs(std::string_view base,
                                                         const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace http
