/*
 * Reads the endpoint's answer into a Release and cuts addresses down to origins that can be
 * compared field by field. parse_manifest takes three non-empty texts from the JSON object, then
 * tests the version with parse_version and swaps the Base64 signature for its decoded text, the
 * form parse_signature takes. origin_of leaves address syntax to libcurl's URL parser. No state is
 * kept and no request is sent here.
 */
#include "updater/manifest.hpp"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "updater/minisign.hpp"
#include "updater/version.hpp"

namespace updater {
namespace {

// A missing field, a value that is not a string and an empty string all give the same error.
base::Result<std::string> text_field(const nlohmann::json& manifest, const char* key) {
  auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::unexpected("manifest has no \"" + std::string(key) + "\" text");
  return it->get<std::string>();
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
  // The search goes on behind the inserted text, so a value that itself contains the placeholder
  // is not expanded again and the loop ends.
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

base::Result<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return std::unexpected(std::string("missing"));
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

base::Result<Release> parse_manifest(std::string_view body) {
  // The false turns exceptions off: broken JSON comes back as a discarded value, which the next
  // line refuses.
  auto manifest = nlohmann::json::parse(body, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object())
    return std::unexpected(std::string("manifest is not a JSON object"));
  Release release;
  for (auto [key, out] :
       {std::pair{"version", &release.version}, {"url", &release.url}, {"signature", &release.signature}}) {
    auto value = text_field(manifest, key);
    if (!value) return std::unexpected(value.error());
    *out = std::move(*value);
  }
  if (!parse_version(release.version))
    return std::unexpected(std::string("manifest version is not a semantic version"));
  auto signature = base64_decode(release.signature);
  if (!signature) return std::unexpected(std::string("manifest signature is not Base64 text"));
  release.signature = std::move(*signature);
  return release;
}

std::string expand_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                            std::string_view current_version) {
  std::string out(endpoint);
  replace_all(out, "{{target}}", target);
  replace_all(out, "{{arch}}", arch);
  replace_all(out, "{{current_version}}", current_version);
  return out;
}

std::string_view build_target() { return "linux"; }

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

std::string Origin::text() const {
  // Port 443 is left out for https but written for http; 8443 is written for both.
  bool default_port = (scheme == "https" && port == 443) || (scheme == "http" && port == 80);
  return scheme + "://" + host + (default_port ? "" : ":" + std::to_string(port));
}

base::Result<Origin> origin_of(std::string_view address) {
  UrlHandle url(curl_url(), &curl_url_cleanup);
  if (!url) return std::unexpected(std::string("out of memory"));
  std::string text(address);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return std::unexpected("not an absolute address: " + text);
  auto scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
  if (scheme && *scheme != "http" && *scheme != "https")
    return std::unexpected("not an http or https address: " + text);
  auto host = url_part(url.get(), CURLUPART_HOST, 0);
  // Without a written port this gives the scheme's default, so an https address with :443 and one
  // without it compare equal.
  auto port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return std::unexpected("not an absolute address: " + text);
  // libcurl has already accepted the port as a number, so std::stoul does not throw here.
  Origin origin{*scheme, *host, static_cast<std::uint32_t>(std::stoul(*port))};
  for (auto& c : origin.host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return origin;
}

}  // namespace updater
