#pragma once
// What the back end says when it rejects a session token, and what the app does about each code:
// whether a token refresh is worth trying, whether the stored tokens go, and the text shown when
// the body carries no message of its own.

#include <optional>
#include <string>
#include <string_view>

namespace auth {

struct AuthErrorBody {
  std::string code;
  bool refresh_hint = false;
  std::string message;
  bool operator==(const AuthErrorBody&) const = default;
};

// {"error": {"code", "message", "details": {"refresh_hint"}}}, else the flat object {"code",
// "message", "refresh_hint"}. Nothing for text that is not JSON, and for a flat object with a key
// of the wrong type or a repeated key.
std::optional<AuthErrorBody> parse_auth_error_body(std::string_view body);

struct RejectionPolicy {
  bool try_refresh = false;  // a token refresh may bring the session back
  bool wipe = false;         // when the session stays rejected, its stored tokens go
  std::string_view fallback_text;
};
RejectionPolicy rejection_policy(const AuthErrorBody& body);

// The body's message when it has one, else the code's fallback text.
std::string rejection_message(const AuthErrorBody& body);

}  // namespace auth
