/*
 * Parses an absolute URL into scheme, credentials, host, port, path, query and fragment, using the
 * percent-encode sets, IPv4 number forms and dot segments of the WHATWG URL Standard. parse_url()
 * cuts off the fragment and then the query, and gives the authority to parse_authority(), which
 * sends the host through parse_host() to the IPv4 or IPv6 parser where needed. The parts are
 * stored already encoded, so href() and request_target() merely join them. Errors travel up as
 * short texts in std::expected.
 */
#include "base/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace base {
namespace {

constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kIdna = "invalid international domain name";
constexpr std::string_view kNoBase = "relative URL without a base";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Requires is_hex(c); for other characters the result is meaningless.
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// These are the ports that parse_authority() leaves out of url.port and port_or_default() supplies
// again. The file scheme has none although it is special.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// A special scheme treats a backslash like a slash, has its host checked as a domain name and ends
// up with a path of at least "/".
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Percent-encode sets of the standard; every byte outside printable ASCII is always encoded.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// The percent sign is in none of the sets, so escapes already in the input are kept: %20 does not
// turn into %2520.
bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case EncodeSet::c0: return false;
    case EncodeSet::fragment: return in(" \"<>`");
    case EncodeSet::query: return in(" \"#<>");
    case EncodeSet::special_query: return in(" \"#<>'");
    case EncodeSet::path: return in(" \"#<>?`{}");
    case EncodeSet::userinfo: return in(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if (needs_encoding(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// --- IPv4 -------------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  // A 0x prefix selects hex and any other leading zero selects octal, so 0x7f and 0177 both mean
  // 127. A lone 0 is left to the decimal case.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // Reached when the part was just 0x, which counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    // 99 is above every base, so the one comparison below rejects foreign characters as well as
    // digits outside the base, such as the 9 in 09.
    int digit = is_hex(c) ? hex_value(c) : 99;
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;  // far out of range; stop growing
  }
  return value;
}

// The end of the input acts as a last separator, so the result has at least one part even for an
// empty string; callers rely on that when they use back(). The parts are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  return false;
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail(kBadIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail(kBadIpv4);
  // The last number fills all bytes that the earlier ones leave over. For 127.1 these are three
  // bytes, so the limit is 1 << 24 and the address becomes 127.0.0.1.
  const std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return fail(kBadIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 255) + '.' +
         std::to_string((address >> 8) & 255) + '.' + std::to_string(address & 255);
}

// --- IPv6 -------------------------------------------------------------------------------------

std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int piece = 0;
  // Index of the piece after the "::", which itself is counted as one zero piece while reading.
  // Unset means that no "::" was seen.
  std::optional<int> compress;
  std::size_t p = 0;
  // Reads past the end give a NUL, which is neither a hex digit, a colon nor a dot, so the
  // look-ahead below needs no bounds checks.
  auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kBadIpv6);
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return fail(kBadIpv6);
    if (at(p) == ':') {
      // A second "::" would make the length of both gaps ambiguous.
      if (compress) return fail(kBadIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail(kBadIpv6);
      // The digits were read as hex but belong to a dotted IPv4 tail, so go back and read them
      // again as decimal.
      p -= length;
      // The tail takes two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return fail(kBadIpv6);
      int seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return fail(kBadIpv6);
        }
        if (!is_digit(at(p))) return fail(kBadIpv6);
        while (is_digit(at(p))) {
          int digit = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = digit;
          else if (ipv4_piece == 0) return fail(kBadIpv6);
          else ipv4_piece = ipv4_piece * 10 + digit;
          if (ipv4_piece > 255) return fail(kBadIpv6);
          ++p;
        }
        // Two octets share a piece: 192 and then 168 give 0xc0a8. The index moves on after the
        // second and the fourth octet.
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail(kBadIpv6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails. In "1::" the second colon is
      // still ahead and starts the gap in the next round.
      if (p >= in.size()) return fail(kBadIpv6);
    } else if (p < in.size()) {
      return fail(kBadIpv6);
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  // Move the pieces after the gap to the end, last one first. For 1::2 the loop leaves 1, 0, 2
  // with piece 3 and compress 2, so one swap puts the 2 into piece 7 and zeros remain between.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(kBadIpv6);
  }
  return pieces;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& pieces) {
  // Compress the first longest run of two or more zero pieces.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    // best_len starts at 1, so a single zero is never compressed, and the strict comparison keeps
    // the first of two equally long runs.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = (j == i) ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      // Past the first piece, the piece before the run has already written one colon, so a second
      // one completes the "::".
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, end);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// --- hosts ------------------------------------------------------------------------------------

bool is_forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::expected<std::string, std::string> parse_host(std::string_view in, bool special) {
  if (!in.empty() && in.front() == '[') {
    // This also refuses text after the bracket, as in [::1]x, and a lone "[", so the substr below
    // has two brackets to remove.
    if (in.back() != ']') return fail(kBadIpv6);
    auto pieces = parse_ipv6(in.substr(1, in.size() - 2));
    if (!pieces) return std::unexpected(pieces.error());
    return serialize_ipv6(*pieces);
  }
  // Other schemes keep the host as written, apart from encoding: no lower-casing, no
  // percent-decoding and no IPv4 parsing.
  if (!special) {
    for (unsigned char c : in)
      if (is_forbidden_host_char(c)) return fail(kBadDomainChar);
    std::string out;
    append_encoded(out, in, EncodeSet::c0);
    return out;
  }
  // Decode before checking, so an escaped separator such as %2F is caught by the forbidden
  // characters below, and %41.com becomes a.com.
  std::string domain = percent_decode(in);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail(kIdna);
    c = lower(c);
  }
  if (domain.empty()) return fail(kEmptyHost);
  for (unsigned char c : domain)
    if (is_forbidden_domain_char(c)) return fail(kBadDomainChar);
  // An IPv4 error is final here; the host does not fall back to being a domain name.
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// --- paths ------------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  if (s == "..") return true;
  // An escaped dot is three characters long, so the other spellings have four or six: .%2e, %2e.
  // and %2e%2e, in upper or lower case.
  if (s.size() == 4 || s.size() == 6) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".%2e" || l == "%2e." || l == "%2e%2e";
  }
  return false;
}

std::string parse_path(std::string_view in, bool special) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  // The input begins after the authority; its first character (if any) is a separator.
  if (!in.empty() && (in[0] == '/' || (special && in[0] == '\\'))) start = 1;
  // Runs one step past the end so that the last segment is handled like the others.
  for (std::size_t i = start; i <= in.size(); ++i) {
    bool sep = i == in.size() || in[i] == '/' || (special && in[i] == '\\');
    if (!sep) continue;
    std::string_view seg = in.substr(start, i - start);
    bool last = i == in.size();
    if (is_double_dot(seg)) {
      // At the root there is nothing to remove, so a surplus ".." is ignored.
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment and thus a trailing slash: /a/b/..
      // becomes /a/ and not /a.
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, seg, EncodeSet::path);
      segments.push_back(std::move(encoded));
    }
    start = i + 1;
  }
  std::string out;
  for (auto& s : segments) out += '/' + s;
  return out.empty() ? "/" : out;
}

// --- authority --------------------------------------------------------------------------------

std::expected<void, std::string> parse_authority(std::string_view auth, Url& url) {
  // The last @ separates the credentials, so in a@b@host the user name is a@b, stored as a%40b.
  // Only the first colon splits off the password, which may contain more of them.
  if (auto at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    auto colon = info.find(':');
    append_encoded(url.username, info.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) append_encoded(url.password, info.substr(colon + 1), EncodeSet::userinfo);
    auth.remove_prefix(at + 1);
  }
  std::string_view host = auth, port;
  std::size_t search_from = 0;
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return fail(kBadIpv6);
    // Start looking for the port after the bracket, since the colons of an IPv6 address come
    // before it.
    search_from = close;
  }
  if (auto colon = auth.find(':', search_from); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty()) {
    if (url.special() && url.scheme != "file") return fail(kEmptyHost);
    // An empty host is allowed only on its own, without credentials or a port.
    if (!url.username.empty() || !url.password.empty() || !port.empty()) return fail(kEmptyHost);
    url.host = std::string();
    return {};
  }
  auto parsed = parse_host(host, url.special());
  if (!parsed) return std::unexpected(parsed.error());
  url.host = *parsed;
  // A colon with no digits after it is accepted as no port.
  if (!port.empty()) {
    std::uint64_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return fail(kBadPort);
      value = value * 10 + (c - '0');
      // Tested after each digit, so a long run of digits cannot overflow value.
      if (value > 65535) return fail(kBadPort);
    }
    if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  return {};
}

std::string_view trim_controls(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it is, so malformed input is not
    // an error.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool Url::special() const { return is_special_scheme(scheme); }

// Still empty when the URL names no port and its scheme has no default.
std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::host_for_connect() const {
  if (!host) return {};
  // The stored IPv6 host has brackets, as a URL needs them; here [::1] becomes ::1.
  if (host->size() >= 2 && host->front() == '[') return host->substr(1, host->size() - 2);
  return *host;
}

std::string Url::request_target() const { return query ? path + '?' + *query : path; }

std::string Url::href() const {
  std::string out = scheme + ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ':' + password;
      out += '@';
    }
    out += *host;
    if (port) out += ':' + std::to_string(*port);
  }
  out += path;
  // Tests presence and not content, so a URL ending in a bare "?" keeps it.
  if (query) out += '?' + *query;
  if (fragment) out += '#' + *fragment;
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view raw) {
  std::string input;
  // Tabs and line breaks are dropped anywhere in the input, even inside the scheme or host, before
  // any part is located.
  for (char c : trim_controls(raw))
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  std::string_view rest = input;

  if (rest.empty() || !is_alpha(rest[0])) return fail(kNoBase);
  std::size_t colon = 1;
  while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) || rest[colon] == '+' ||
                                 rest[colon] == '-' || rest[colon] == '.'))
    ++colon;
  if (colon == rest.size() || rest[colon] != ':') return fail(kNoBase);

  Url url;
  // The scheme must be set before the steps below, because url.special() depends on it.
  for (char c : rest.substr(0, colon)) url.scheme += lower(c);
  rest.remove_prefix(colon + 1);

  // The fragment goes first because it may contain a question mark: in p?a#b?c the query is a and
  // the fragment is b?c.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment.emplace();
    append_encoded(*url.fragment, rest.substr(hash + 1), EncodeSet::fragment);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query.emplace();
    append_encoded(*url.query, rest.substr(q + 1), url.special() ? EncodeSet::special_query : EncodeSet::query);
    rest = rest.substr(0, q);
  }

  const bool special = url.special();
  auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    if (auto ok = parse_authority(rest.substr(0, end), url); !ok) return std::unexpected(ok.error());
    rest.remove_prefix(end);
    url.path = (special || !rest.empty()) ? parse_path(rest, special) : std::string();
  } else if (!rest.empty() && rest.front() == '/') {
    url.path = parse_path(rest, false);
  } else {
    append_encoded(url.path, rest, EncodeSet::c0);  // opaque path, e.g. "mailto:a@b"
  }
  return url;
}

}  // namespace base
