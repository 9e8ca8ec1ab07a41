#include "auth/status.hpp"

#include "auth/sign_out.hpp"
#include "auth/tokens.hpp"
#include "keychain/keychain.hpp"
#include "services/runtime.hpp"

namespace auth {

shell::Json auth_status_json(bool has_access_token, const std::optional<std::string>& user_id,
                             const std::string& device_id, const std::optional<std::string>& expires_at) {
  auto expiry = expires_at ? parse_unix_secs(*expires_at) : std::nullopt;
  return shell::Json{{"authed", has_access_token},
                     {"user_id", user_id ? shell::Json(*user_id) : shell::Json(nullptr)},
                     {"device_id", device_id},
                     {"expires_at", expiry ? shell::Json(*expiry) : shell::Json(nullptr)}};
}

shell::Result<shell::Json> get_auth_status() {
  return app_runtime::run_blocking<shell::Json>("auth status join: ", []() -> shell::Result<shell::Json> {
    auto device = ensure_device_id();
    if (!device) return std::unexpected(device.error());
    auto token = kc_get(kAccessToken);
    if (!token) return std::unexpected(token.error());
    auto user = kc_get(kUserId);
    if (!user) return std::unexpected(user.error());
    auto expiry = kc_get(kTokenExpiresAt);
    if (!expiry) return std::unexpected(expiry.error());
    return auth_status_json(token->has_value(), *user, *device, *expiry);
  });
}

}  // namespace auth
