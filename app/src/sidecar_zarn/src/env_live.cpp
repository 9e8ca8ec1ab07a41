// The engine environment from the live inputs: the app's environment, the keychain, the override
// files read at setup, the engine token and port.
#include "auth/addresses.hpp"
#include "base/utf8.hpp"
#include "keychain/keychain.hpp"
#include "overrides/overrides.hpp"
#include "sidecar/log_forward.hpp"
#include "sidecar/text.hpp"
#include "sidecar_zarn/env.hpp"
#include "zarn_ws_token/zarn_ws_token.hpp"

namespace sidecar_zarn {

namespace {
template <class T>
std::optional<T> cell(const OnceCell<T>& c) {
  if (auto* v = c.get()) return *v;
  return std::nullopt;
}
}  // namespace

process::EnvList build_zarn_sidecar_env(const std::optional<std::filesystem::path>& staged_dir,
                                        const std::optional<std::filesystem::path>& personal_kb,
                                        const std::optional<std::filesystem::path>& common_kb) {
  EnvInputs in;
  for (auto& entry : process::current_environment())
    if (base::valid_utf8(entry.first) && base::valid_utf8(entry.second)) in.environment.push_back(entry);
  // A keychain error counts as signed out; the supervisor then waits and reads again.
  if (auto token = auth::kc_get("access_token"); token && *token) in.access_token = **token;
  in.proxy_base_url = auth::proxy_base_url();
  in.data_endpoint_override = cell(auth::DATA_ENDPOINT_OVERRIDE);
  in.jd_id_override = cell(auth::JD_ID_OVERRIDE);
  if (auto gates = cell(auth::GATE_OVERRIDES)) in.gate_overrides = *gates;
  in.engine_token = zarn_ws_token::token();
  in.port = zarn_ws_token::bun_port();
  in.staged_dir = staged_dir;
  in.personal_kb = personal_kb;
  in.common_kb = common_kb;
  auto built = build_engine_env(in);
  for (auto& line : built.log_lines) sidecar::log_line(line);
  return std::move(built.entries);
}

}  // namespace sidecar_zarn
