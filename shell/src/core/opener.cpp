/*
 * Scopes are matched against a copy of the URL with its scheme lower-cased, because glob_match
 * compares case exactly. Both public checks take this path and differ only in their pattern list.
 */
#include "shell/opener.hpp"

#include <algorithm>

#include "shell/grants.hpp"

namespace shell {
namespace {

// The scheme (before the first ":") lower-cased, the rest as given; empty when there is no scheme.
std::string normalise_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string out(url);
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = out[i];
    // A colon further on does not make a scheme: "/a:b" stops at the slash and yields an empty
    // string, which opener_allows refuses.
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    out[i] = static_cast<char>(std::tolower(c));
  }
  return out;
}

}  // namespace

bool opener_allows(const std::vector<std::string>& scopes, std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
    return false;
  auto normal = normalise_scheme(url);
  if (normal.empty()) return false;
  // Scopes are used as written, so one with capitals in its scheme would match nothing.
  return std::any_of(scopes.begin(), scopes.end(), [&](const std::string& s) { return glob_match(s, normal); });
}

bool is_external_link_scheme(std::string_view url) {
  static const std::vector<std::string> kSchemes{"http://*", "https://*", "mailto:*", "tel:*"};
  return opener_allows(kSchemes, url);
}

}  // namespace shell
