#pragma once
// The release manifest and the addresses the update flow may talk to.
//
// The endpoint's path carries three placeholders: {{target}} (the operating system, "linux"),
// {{arch}} (the processor, "x86_64", "aarch64", ...) and {{current_version}}. The answer is 204
// (nothing to offer) or 200 with a JSON object: "version" (a semantic version), "url" (the archive)
// and "signature" (the archive's minisign signature file, Base64-encoded); "notes" and "pub_date"
// may be present and are not used.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace updater {

struct Release {
  std::string version;
  std::string url;
  std::string signature;  // the signature file's text
};

base::Result<Release> parse_manifest(std::string_view body);

std::string expand_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                            std::string_view current_version);

// The build's {{target}} and {{arch}} values.
std::string_view build_target();
std::string_view build_arch();

// Scheme, host (lower case) and port (the scheme's default when none is written) of an http or
// https address. Two addresses with the same origin are on the same host.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint32_t port = 0;
  bool operator==(const Origin&) const = default;
  std::string text() const;  // "https://api.example.com:8443", the port only when written out
};
base::Result<Origin> origin_of(std::string_view url);

}  // namespace updater
