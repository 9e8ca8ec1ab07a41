#pragma once
// The URL opener's native scope check: a URL is opened with the desktop's default handler only when
// it matches one of the configured glob scopes ("https://*", "mailto:*", ...). The scheme is
// compared without case; URLs with control characters or blanks are refused outright.

#include <string>
#include <string_view>
#include <vector>

namespace shell {

bool opener_allows(const std::vector<std::string>& scopes, std::string_view url);

// Schemes the page's click listener hands to the default handler instead of the web view.
bool is_external_link_scheme(std::string_view url);

}  // namespace shell
