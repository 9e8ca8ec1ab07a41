/*
 * Adds the token to the engine URL and masks it again for display.
 */
#include "hud_transport/url_token.hpp"

namespace hud_transport {

std::string full_url(std::string_view url, const std::optional<std::string>& token) {
  std::string out(url);
  if (!token || token->empty()) return out;
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += "token=";
  out += *token;
  return out;
}

// Copies the query parameter by parameter: "?a=1&token=xy&b=2" becomes "?a=1&token=***&b=2". A URL
// without "?" is returned unchanged.
std::string redact_url_token(std::string_view url) {
  constexpr std::string_view kKey = "token=";
  const auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, query + 1));
  std::size_t pos = query + 1;
  // pos may equal the size after a trailing "&"; that last pass sees an empty parameter and ends.
  while (pos <= url.size()) {
    auto amp = url.find('&', pos);
    std::string_view param = url.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (param.starts_with(kKey)) {
      out += kKey;
      out += "***";
    } else {
      out += param;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    pos = amp + 1;
  }
  return out;
}

}  // namespace hud_transport
