/*
 * Turns the manifest's JSON text into a KbManifest, whose personal tier may come as a nested
 * object or as flat top-level fields. The field readers treat an absent key and a null alike, and
 * throw Bad on a wrong type; decode_manifest catches it and returns an error value.
 * personal_tier() later settles which of the two forms counts.
 */
#include "kb_sync/kb_sync.hpp"

namespace kb_sync {
namespace {

using base::Json;

// A decoding failure names the key and what was wrong with it.
struct Bad {
  std::string reason;
};

// The pointer leads into `object`, so it is good only while that document lives.
const Json* present(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json& object, const char* key) {
  const Json* v = present(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw Bad{std::string("invalid type for `") + key + "`, expected a string"};
  return v->get<std::string>();
}

std::optional<std::uint64_t> number_of(const Json& object, const char* key) {
  const Json* v = present(object, key);
  if (!v) return std::nullopt;
  // A signed integer passes when it is not negative. -1 and 3.5 are refused, and so is a literal
  // above the 64-bit range, which the parser stores as floating point.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
    throw Bad{std::string("invalid type for `") + key + "`, expected an unsigned 64-bit number"};
  return v->get<std::uint64_t>();
}

std::string required_text(const Json& object, const char* key) {
  auto v = text_of(object, key);
  if (!v) throw Bad{std::string("missing field `") + key + "`"};
  return *v;
}

std::optional<TierManifest> tier_of(const Json& object, const char* key) {
  const Json* v = present(object, key);
  if (!v) return std::nullopt;
  if (!v->is_object()) throw Bad{std::string("invalid type for `") + key + "`, expected an object"};
  TierManifest tier;
  // A tier that is present but lacks its version or a URL throws, which fails the whole manifest
  // and not just this tier.
  tier.version = required_text(*v, "version");
  tier.size_bytes = number_of(*v, "size_bytes");
  tier.count = number_of(*v, "count");
  tier.checksum = text_of(*v, "checksum");
  tier.embeddings_url = required_text(*v, "embeddings_url");
  tier.metadata_url = required_text(*v, "metadata_url");
  return tier;
}

}  // namespace

std::optional<TierManifest> KbManifest::personal_tier() const {
  if (personal) return personal;
  // The nested object wins. Incomplete flat fields mean "no personal tier", not an error.
  if (!version || !embeddings_url || !metadata_url) return std::nullopt;
  return TierManifest{*version, size_bytes, count, checksum, *embeddings_url, *metadata_url};
}

base::Result<KbManifest> decode_manifest(std::string_view body) {
  // With exceptions switched off, malformed text comes back as a discarded value.
  Json doc = Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("decode manifest: the body is not JSON"));
  if (!doc.is_object()) return std::unexpected(std::string("decode manifest: expected a JSON object"));
  try {
    KbManifest m;
    m.common = tier_of(doc, "common");
    m.personal = tier_of(doc, "personal");
    m.version = text_of(doc, "version");
    m.size_bytes = number_of(doc, "size_bytes");
    m.count = number_of(doc, "count");
    m.checksum = text_of(doc, "checksum");
    m.embeddings_url = text_of(doc, "embeddings_url");
    m.metadata_url = text_of(doc, "metadata_url");
    return m;
  } catch (const Bad& bad) {
    return std::unexpected("decode manifest: " + bad.reason);
  }
}

}  // namespace kb_sync
