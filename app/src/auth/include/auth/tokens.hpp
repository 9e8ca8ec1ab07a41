#pragma once
// The signed-in session in the keychain, and the loop that keeps it fresh: it refreshes the access
// token 60 s before it expires, backs off with jitter while the service cannot be reached, and
// after six hours of failures gives the session up. A refusal by the service ends the session at
// once, unless only the session's time cap has elapsed (then the stored pair is kept).
//
// One refresh at a time: the service rotates the refresh token on every refresh and treats a used
// one as stolen, so two callers racing with the same token would sign the person out. A caller that
// arrives while a refresh is in flight does not ask the service: it waits for that refresh and takes
// its outcome (success once the pair has been replaced).
//
// Events: `token-refreshed` (a new pair is stored), `auth-expired` {reason, status, wiped} and then
// `auth-changed` (the service refused), and at give-up `auth-error` {message, reason} and
// `auth-changed`.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace auth {

// Keychain items of the session (all texts; times are Unix seconds as decimal digits).
inline constexpr std::string_view kAccessToken = "access_token";
inline constexpr std::string_view kRefreshToken = "refresh_token";
inline constexpr std::string_view kTokenExpiresAt = "token_expires_at";
inline constexpr std::string_view kRefreshExpiresAt = "refresh_token_expires_at";
inline constexpr std::string_view kUserId = "user_id";
inline constexpr std::string_view kServerDeviceId = "server_device_id";
inline constexpr std::string_view kSessionId = "session_id";
// Kept by every wipe: the app's own identity on this machine.
inline constexpr std::string_view kDeviceId = "device_id";

// The order in which a refusal of the service removes the session items.
inline constexpr std::array<std::string_view, 7> kRefusalWipeOrder = {
    kAccessToken, kRefreshToken, kTokenExpiresAt, kRefreshExpiresAt, kUserId, kServerDeviceId, kSessionId};

// Unix seconds now (0 before 1970).
std::uint64_t unix_now();

// An unsigned 64-bit decimal number with an optional leading "+"; anything else (a sign, blanks,
// another character, an overflow) gives nothing.
std::optional<std::uint64_t> parse_unix_secs(std::string_view text);

// Stores the pair and both expiry times (now + lifetimes). The first failing write ends it; what
// was written before stays.
base::Result<void> persist_token_pair(std::string_view access_token, std::string_view refresh_token,
                                      std::uint64_t expires_in, std::uint64_t refresh_expires_in);

base::Result<std::optional<std::string>> current_access_token();
base::Result<std::optional<std::string>> current_user_id();

// Why a refresh did not renew the session.
enum class RefreshFailure : std::uint8_t {
  refused,     // the service refused the refresh token (401/403): the session is over, or only capped
  no_session,  // no refresh token is stored: only a sign-in brings a session back
  superseded,  // a sign-out or a new sign-in replaced the session while the refresh was in flight
  unavailable  // the keychain, the network or the service failed this time; a later try may succeed
};
struct RefreshError {
  RefreshFailure kind = RefreshFailure::unavailable;
  std::string text;
};

// One refresh through the service, or the outcome of the one in flight. The answer is applied
// only while the stored refresh token is still the one that was sent; a stale answer is dropped
// (kind `superseded`) with its events. Texts: "no refresh token in Keychain — user must sign in",
// "token-refresh request: …", "token-refresh decode: …", "token refresh rejected (<status>):
// <body>", "token-refresh <status>: <body>", "token refresh dropped: the session changed while it
// was in flight", keychain and client errors as they come.
std::expected<void, RefreshError> refresh_session(const shell::AppHandlePtr& app);
// The same with the text alone.
base::Result<void> refresh_token(const shell::AppHandlePtr& app);

// x in [0.8, 1.2): round(secs · x) (halves away from zero), at least 1; 0 stays 0.
std::uint64_t jittered_backoff_secs(std::uint64_t secs, double x);
std::uint64_t jittered_backoff_secs(std::uint64_t secs);  // x drawn uniformly

// 30 s doubled per further failure, at most 300 s: 30, 60, 120, 240, 300, …
std::uint64_t backoff_base_secs(std::uint32_t consecutive_failures);

inline constexpr std::uint64_t kGiveUpSecs = 6 * 3600;

// What the loop needs of the world; tests replace each.
struct RefreshLoopDeps {
  std::function<bool()> running;                         // false ends the loop (the app is gone)
  std::function<std::optional<std::uint64_t>()> expiry;  // token_expires_at, nothing when unusable
  std::function<std::uint64_t()> now;                    // Unix seconds
  std::function<void(std::chrono::seconds)> sleep;
  std::function<base::Result<void>()> refresh;
  std::function<void(std::uint64_t elapsed_secs)> give_up;  // wipe, auth-error, auth-changed
  std::function<double()> jitter;                           // x in [0.8, 1.2)
};
void run_refresh_loop(const RefreshLoopDeps& deps);

// The loop over the keychain and the service, for the life of the app. Holds the app weakly.
void refresh_loop(shell::AppHandlePtr app);
// Runs the loop on a thread of its own: it sleeps for most of its life, and a runtime worker it
// held would be missing to every async command. A thread that cannot be made is logged.
void start_refresh_loop(const shell::AppHandlePtr& app);

}  // namespace auth
