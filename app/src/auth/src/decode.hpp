/*
 * Parses an answer and takes required fields out of it, returning the decoder's message as the
 * error instead of throwing. Callers first get the object from the parser and then ask for one
 * field at a time, so the first bad field ends the decoding.
 */
#pragma once
// Required fields of the service's JSON answers, with decoder messages that name the field.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace auth::detail {

inline std::expected<nlohmann::json, std::string> parse_object(std::string_view body) {
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return std::unexpected(std::string("expected a JSON object, got text that is not JSON"));
  if (!value.is_object()) return std::unexpected(std::string("expected a JSON object"));
  return value;
}

inline std::expected<std::string, std::string> required_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return std::unexpected("invalid type for `" + std::string(key) + "`: expected a string");
  return it->get<std::string>();
}

inline std::expected<std::uint64_t, std::string> required_u64(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected("missing field `" + std::string(key) + "`");
  // The number must be written as a plain non-negative integer: 3600 passes, while -1, 3600.0 and
  // "3600" fail. An integer above the 64-bit range is parsed as floating point and fails as well.
  if (!it->is_number_unsigned())
    return std::unexpected("invalid type for `" + std::string(key) + "`: expected an unsigned 64-bit integer");
  return it->get<std::uint64_t>();
}

}  // namespace auth::detail
