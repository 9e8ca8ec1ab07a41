/*
 * Builds addresses by letting curl's parser check and normalize the base, then appending encoded
 * pairs as plain text. The fragment is dropped first, since anything added after a "#" would not
 * belong to the query.
 */
#include "http/url.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace http {

std::string form_urlencode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A byte above 0x7F may be negative as char, which would break both isalnum and the table
    // index.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first: "&" is 0x26, giving "%26".
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::expected<std::string, std::string> with_query_pairs(
    std::string_view base, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return std::unexpected(std::string("out of memory"));
  std::string text(base);
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  (void)curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* out = nullptr;
  if (auto rc = curl_url_get(url.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK)
    return std::unexpected(std::string(curl_url_strerror(rc)));
  // The text belongs to curl, so it is copied before being freed.
  std::string result(out);
  curl_free(out);
  // Appended as text: the parser would rewrite the escapes in lower case.
  bool has_query = result.find('?') != std::string::npos;
  for (const auto& [name, value] : pairs) {
    // A base ending in "/p?x=1#top" with the pair q, "a b" ends in "/p?x=1&q=a+b"; without a
    // query, the first pair gets "?" and later ones "&".
    result += has_query ? '&' : '?';
    has_query = true;
    result += form_urlencode(name) + "=" + form_urlencode(value);
  }
  return result;
}

}  // namespace http
