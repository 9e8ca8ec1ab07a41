/*
 * Reads the service's error answer and turns its code into a policy and a text for the person. The
 * parser accepts a nested form, with the fields under "error", and a flat form with them at the
 * top. The nested form is read leniently and the flat one strictly, and an unusable body gives
 * nothing. The policy then depends on the code and, for some codes, on the refresh hint.
 */
#include "auth/auth_error.hpp"

#include <set>

#include <nlohmann/json.hpp>

namespace auth {
namespace {

using nlohmann::json;

constexpr std::string_view kRevoked = "This session was revoked. Sign in again.";
constexpr std::string_view kInvalid = "Session invalid or expired — sign in again.";
constexpr std::string_view kNotFound = "This session no longer exists. Sign in again.";

std::string text_or_empty(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// nlohmann keeps the last of repeated keys; the flat form refuses them, so they are looked for in
// the raw text.
bool has_repeated_key(std::string_view body) {
  bool repeated = false;
  std::set<std::string> seen;
  // Keys of the top object arrive at depth 1, so a name repeated inside a nested object does not
  // count. In {"code":"a","code":"b"} the second insert fails and sets the flag.
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !seen.insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  [[maybe_unused]] auto parsed = json::parse(body, watch, false);
  return repeated;
}

}  // namespace

std::optional<AuthErrorBody> parse_auth_error_body(std::string_view body) {
  auto doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  if (doc.is_object()) {
    // An "error" that is not an object, such as a plain string, falls through to the flat form.
    if (auto error = doc.find("error"); error != doc.end() && error->is_object()) {
      // A field of the wrong type reads as absent: {"error":{"code":5}} gives an empty code, where
      // the flat {"code":5} gives nothing at all.
      AuthErrorBody out{text_or_empty(*error, "code"), false, text_or_empty(*error, "message")};
      if (auto details = error->find("details"); details != error->end() && details->is_object())
        if (auto hint = details->find("refresh_hint"); hint != details->end() && hint->is_boolean())
          out.refresh_hint = hint->get<bool>();
      return out;
    }
  }
  if (!doc.is_object() || has_repeated_key(body)) return std::nullopt;
  AuthErrorBody out;
  for (auto [key, field] : {std::pair{"code", &out.code}, {"message", &out.message}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  if (auto hint = doc.find("refresh_hint"); hint != doc.end()) {
    if (!hint->is_boolean()) return std::nullopt;
    out.refresh_hint = hint->get<bool>();
  }
  return out;
}

RejectionPolicy rejection_policy(const AuthErrorBody& body) {
  const auto& code = body.code;
  // For these codes and for detected reuse the first value follows the service's hint; elsewhere
  // it is fixed at true. The second is false only for an elapsed session cap.
  if (code == "revoked" || code == "session_revoked") return {body.refresh_hint, true, kRevoked};
  if (code == "refresh_reuse_detected") return {body.refresh_hint, true, kInvalid};
  if (code == "session_not_found") return {true, true, kNotFound};
  if (code == "session_cap_elapsed") return {true, false, kInvalid};
  // An unknown or empty code lands here too, so a new code of the service is handled like an
  // invalid session.
  return {true, true, kInvalid};
}

std::string rejection_message(const AuthErrorBody& body) {
  return body.message.empty() ? std::string(rejection_policy(body).fallback_text) : body.message;
}

}  // namespace auth
