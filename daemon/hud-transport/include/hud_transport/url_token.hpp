// The engine token travels as the query parameter `token`; logs and events only ever see the URL
// with every token value hidden.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hud_transport {

// `url` with "token=" and the token appended ("&" when the URL already has a "?", else "?"); the
// token is appended as given. No token, or an empty one, leaves the URL unchanged.
std::string full_url(std::string_view url, const std::optional<std::string>& token);

// Replaces the value of every query parameter named exactly "token" with "***". The key must stand
// at a parameter boundary (right after "?" or "&"), so "xtoken=" is not a token key; a value runs
// to the next "&".
std::string redact_url_token(std::string_view url);

}  // namespace hud_transport
