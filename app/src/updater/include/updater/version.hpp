#pragma once
// Semantic versions (semver 2.0.0) as release manifests and the app configuration write them:
// "1.2.3", "1.2.3-beta.2", "1.2.3+build.7"; a leading "v" is accepted. Build metadata is read but
// plays no part in the order.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers; empty for a release
};

std::optional<Version> parse_version(std::string_view text);

// Precedence: major, minor, patch numerically; a pre-release is below its release; pre-release
// identifiers compare numerically when both are numbers, numbers below words, and a shorter list
// below a longer one that starts with it.
std::strong_ordering operator<=>(const Version& a, const Version& b);
inline bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

}  // namespace updater
