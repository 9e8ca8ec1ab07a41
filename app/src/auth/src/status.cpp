/*
 * Builds a JSON snapshot of the sign-in state from keychain items. The reads run in one blocking
 * job whose first failure becomes the error, while an absent item is reported within the JSON.
 */
#include "auth/status.hpp"

#include "app_runtime/runtime.hpp"
#include "auth/sign_out.hpp"
#include "auth/tokens.hpp"
#include "keychain/keychain.hpp"

namespace auth {

base::Json auth_status_json(bool has_access_token, const std::optional<std::string>& user_id,
                            const std::string& device_id, const std::optional<std::string>& expires_at) {
  // An expiry that is absent, or that parse_unix_secs rejects, such as "12x", becomes null instead
  // of an error.
  auto expiry = expires_at ? parse_unix_secs(*expires_at) : std::nullopt;
  return base::Json{{"authed", has_access_token},
                    {"user_id", user_id ? base::Json(*user_id) : base::Json(nullptr)},
                    {"device_id", device_id},
                    {"expires_at", expiry ? base::Json(*expiry) : base::Json(nullptr)}};
}

base::Result<base::Json> get_auth_status() {
  return app_runtime::run_blocking<base::Json>("auth status join: ", []() -> base::Result<base::Json> {
    auto device = ensure_device_id();
    if (!device) return std::unexpected(device.error());
    auto token = kc_get(kAccessToken);
    if (!token) return std::unexpected(token.error());
    auto user = kc_get(kUserId);
    if (!user) return std::unexpected(user.error());
    auto expiry = kc_get(kTokenExpiresAt);
    if (!expiry) return std::unexpected(expiry.error());
    // Only the token's presence is passed on, not its text. The expiry is not compared with the
    // clock, so "authed" means stored, not unexpired.
    return auth_status_json(token->has_value(), *user, *device, *expiry);
  });
}

}  // namespace auth
