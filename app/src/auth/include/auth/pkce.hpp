#pragma once
// The values of one browser sign-in (PKCE, RFC 7636, method S256) and the address of its login
// page.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace auth {

// 43 characters: Base64url without padding of 32 random bytes.
std::string generate_code_verifier();
// 22 characters: the same form of 16 random bytes.
std::string generate_state_nonce();
// Base64url without padding of the SHA-256 digest of the verifier's characters (43 characters).
std::string code_challenge(std::string_view verifier);
std::string base64url(std::string_view bytes);

// Whether the sign-in waits on a loopback server (else the app's URL scheme carries the callback).
// `SVC_USE_LOOPBACK` "1"/"true"/"yes" or "0"/"false"/"no" decides (exact, case-sensitive);
// otherwise `HUD_USE_LOOPBACK` "0"/"no"/"false" says no, anything else (or unset) yes.
using EnvLookup = std::function<const char*(const char* name)>;
bool loopback_enabled(const EnvLookup& env);
bool loopback_enabled();

// The web app's "/login" page with "redirect", "state", "code_challenge" and
// "code_challenge_method" = "S256", in that order. Error: "bad app url: <cause>".
std::expected<std::string, std::string> build_login_url(std::string_view app_base, std::string_view redirect,
                                                        std::string_view state, std::string_view challenge);

}  // namespace auth
