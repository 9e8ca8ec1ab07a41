/*
 * Turns one JSON value into a typed argument or into an error text. Both templates look the key up
 * with find_arg, ask ArgKind<T> whether the value fits, and only then convert it, so take may rely
 * on fits having passed. They differ only in how they treat a missing or null value.
 */
#pragma once
// Decoding of command arguments: each parameter is read from the argument object under its
// camelCase key. A required parameter with a missing key or a value of the wrong JSON type is a
// decoding failure whose text names the key and the command; an optional parameter is absent when
// its key is missing or null.

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace dispatcher {

using base::Json;
using base::Result;

// Left undefined on purpose: a parameter type without a specialisation fails to compile instead of
// being decoded by some default rule.
template <class T> struct ArgKind;
template <> struct ArgKind<std::string> {
  static constexpr std::string_view expected = "a string";
  static bool fits(const Json& v) { return v.is_string(); }
  static std::string take(const Json& v) { return v.get<std::string>(); }
};
template <> struct ArgKind<bool> {
  static constexpr std::string_view expected = "a boolean";
  static bool fits(const Json& v) { return v.is_boolean(); }
  static bool take(const Json& v) { return v.get<bool>(); }
};
template <> struct ArgKind<std::uint32_t> {
  static constexpr std::string_view expected = "an unsigned 32-bit integer";
  static bool fits(const Json& v) {
    // The JSON parser stores non-negative integers as unsigned, so 7 fits, while -1, 7.0 and
    // 4294967296 (one above the maximum) do not. The range check keeps the narrowing cast in take
    // from dropping bits.
    return v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
  }
  static std::uint32_t take(const Json& v) { return static_cast<std::uint32_t>(v.get<std::uint64_t>()); }
};
template <> struct ArgKind<Json> {
  static constexpr std::string_view expected = "a JSON value";
  static bool fits(const Json&) { return true; }
  static Json take(const Json& v) { return v; }
};

inline std::string_view json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::number_float: return "a floating-point number";
    case Json::value_t::number_integer: return "a negative integer";
    case Json::value_t::number_unsigned: return "an integer";
    default: return "an unsupported value";
  }
}

inline std::string invalid_arg(std::string_view key, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

// The pointer refers into `args`, so it is valid only while that object lives unchanged. Arguments
// that are not an object count as having no keys.
inline const Json* find_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

template <class T> Result<T> required_arg(const Json& args, std::string_view key, std::string_view command) {
  const Json* value = find_arg(args, key);
  if (!value) return std::unexpected(invalid_arg(key, command, "missing required key " + std::string(key)));
  // Null is not treated as missing here: for a string it gives "expected a string, got null", and
  // a required Json accepts it.
  if (!ArgKind<T>::fits(*value))
    return std::unexpected(invalid_arg(
        key, command, "expected " + std::string(ArgKind<T>::expected) + ", got " + std::string(json_type_name(*value))));
  return ArgKind<T>::take(*value);
}

template <class T>
Result<std::optional<T>> optional_arg(const Json& args, std::string_view key, std::string_view command) {
  const Json* value = find_arg(args, key);
  // An explicit null ends here even for T = Json, so the handler cannot tell it from a missing
  // key.
  if (!value || value->is_null()) return std::optional<T>();
  if (!ArgKind<T>::fits(*value))
    return std::unexpected(invalid_arg(
        key, command, "expected " + std::string(ArgKind<T>::expected) + ", got " + std::string(json_type_name(*value))));
  return std::optional<T>(ArgKind<T>::take(*value));
}

}  // namespace dispatcher
