/*
 * Parses semantic versions and orders them, which decides whether an offered release is newer than
 * the running one. parse_version cuts the text from the back: build metadata, then pre-release,
 * then the three core numbers. The comparison relies on what parsing guarantees, above all that
 * numeric identifiers have no leading zeros.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace updater {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// A numeric identifier: digits without a leading zero (a lone "0" is fine).
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars reports overflow, so 18446744073709551616, one above the 64-bit maximum, is
  // rejected and not wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    // Empty parts are kept: "1..2" gives "1", "" and "2", and empty text gives one empty part. The
    // validity checks of the callers then reject them.
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

bool valid_identifier(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    // With equal lengths, text order is numeric order, so no conversion is needed.
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata goes first because it may contain a dash: in "1.0.0+a-b" the dash starts no
  // pre-release. It is validated but not stored, so it never affects the order.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(text.substr(plus + 1)))
      if (!valid_identifier(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  Version v;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(text.substr(dash + 1))) {
      // An all-digit identifier must also be a proper number: "rc.01" is refused, while "0a" is
      // accepted as text.
      if (!valid_identifier(id) || (is_digits(id) && !parse_number(id))) return std::nullopt;
      v.prerelease.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() <=> b.prerelease.empty();  // a release is above its pre-releases
  // The first differing identifier decides, so rc.2 is below rc.10.
  for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i)
    if (auto c = compare_identifiers(a.prerelease[i], b.prerelease[i]); c != 0) return c;
  // When one list is a prefix of the other, the longer is higher: alpha is below alpha.1.
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace updater
