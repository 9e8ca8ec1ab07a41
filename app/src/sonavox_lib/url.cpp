#include "sonavox_lib/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace sonavox_lib {
namespace {

constexpr std::array<std::string_view, 5> kSpecialSchemes = {"http", "https", "ws", "wss", "ftp"};

bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Percent-encodes what may not stand in a URL as it is (controls, space, non-ASCII bytes).
std::string encode_rest(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  // Forbidden host code points, plus anything non-ASCII (no IDNA here).
  static constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  bool bracketed = host.front() == '[' && host.back() == ']';
  for (char ch : bracketed ? host.substr(1, host.size() - 2) : host) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return false;
    if (!bracketed && forbidden.find(ch) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> serialize_absolute_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are dropped; tabs and line breaks anywhere too.
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  std::string input;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  auto colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(input[0]))) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = input[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  std::string scheme = lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);

  if (std::ranges::find(kSpecialSchemes, scheme) == kSpecialSchemes.end())
    return scheme + ":" + encode_rest(rest);

  // Special schemes: slashes (either way) then an authority with a host.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  auto at = authority.rfind('@');
  std::string_view userinfo = at == std::string_view::npos ? std::string_view{} : authority.substr(0, at + 1);
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = host_port, port;
  if (auto c = host_port.rfind(':'); c != std::string_view::npos && host_port.find(']', c) == std::string_view::npos) {
    host = host_port.substr(0, c);
    port = host_port.substr(c + 1);
    if (!std::ranges::all_of(port, [](char p) { return std::isdigit(static_cast<unsigned char>(p)); }))
      return std::nullopt;
  }
  if (!valid_host(host)) return std::nullopt;

  std::string out = scheme + "://" + encode_rest(userinfo) + lower(host);
  if (!port.empty()) out += ":" + std::string(port);
  // In a special URL's path a backslash is a path separator; in the query and fragment it stays.
  std::string path(tail);
  auto path_end = std::min(path.find_first_of("?#"), path.size());
  std::replace(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(path_end), '\\', '/');
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  return out + encode_rest(path);
}

}  // namespace sonavox_lib
