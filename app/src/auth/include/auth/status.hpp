#pragma once
// Whether the person is signed in, as the keychain tells it (the service is not asked).

#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace auth {

// {authed, user_id, device_id, expires_at} in this key order. `authed` is true whenever an access
// token is stored, whatever its expiry; the token itself is never part of the answer.
base::Json auth_status_json(bool has_access_token, const std::optional<std::string>& user_id,
                            const std::string& device_id, const std::optional<std::string>& expires_at);

// The command `get_auth_status`: the keychain reads run as one job on the blocking pool (the device
// identity is made when missing). Errors are the keychain's, or "auth status join: <cause>".
base::Result<base::Json> get_auth_status();

}  // namespace auth
