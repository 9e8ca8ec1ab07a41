#pragma once
// A small URL parser following the WHATWG URL Standard for absolute URLs: the scheme, the host
// (domain, IPv4 or bracketed IPv6 literal), the port, the path, the query and the fragment. The
// daemon's transport connects with it and the app serialises opened deep links with it. Hosts with
// non-ASCII characters are refused rather than converted to Punycode.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct Url {
  std::string scheme;  // lower case, without the ':'
  std::string username;
  std::string password;
  std::optional<std::string> host;      // serialised: "example.com", "10.0.0.1", "[::1]"
  std::optional<std::uint16_t> port;    // absent when not given or equal to the scheme's default
  std::string path;                     // serialised, e.g. "/ws"; opaque for "mailto:x" style URLs
  std::optional<std::string> query;     // without the '?'
  std::optional<std::string> fragment;  // without the '#'

  bool special() const;
  // The port to connect to: the explicit one, else the scheme's default, else none.
  std::optional<std::uint16_t> port_or_default() const;
  // The host as a resolver wants it: an IPv6 literal without its brackets.
  std::string host_for_connect() const;
  // Path and query, as sent in an HTTP request line.
  std::string request_target() const;
  std::string href() const;
};

// The error text is the parser's own, e.g. "relative URL without a base" or "invalid port number".
std::expected<Url, std::string> parse_url(std::string_view input);

// Every "%" followed by two hexadecimal digits becomes that byte; everything else stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace base
