// The engine commands of the page, on the live token, port, keychain and engine pid.
#include <cstdlib>
#include <string>

#include "boot_trace/boot_trace.hpp"
#include "keychain/keychain.hpp"
#include "sidecar_zarn/local_http.hpp"
#include "sidecar_zarn/sidecar_zarn.hpp"
#include "sidecar_zarn/supervisor.hpp"
#include "zarn_ws_token/zarn_ws_token.hpp"

namespace sidecar_zarn {

std::string get_zarn_ws_url() {
  boot_trace::step("cmd", "get_zarn_ws_url ENTERED");
  std::string base;
  if (const char* display = std::getenv("ZARN_WS_URL_DISPLAY"))
    base = display;
  else
    base = "ws://localhost:" + std::to_string(zarn_ws_token::bun_port()) + "/ws?role=display";
  // The default address already has a query, so it gains "&token=…"; a configured address without
  // a "?" gains "?token=…" instead.
  base += base.find('?') == std::string::npos ? '?' : '&';
  return base + "token=" + zarn_ws_token::token();
}

base::Result<base::Json> zarn_swap_token() {
  // The keychain read is passed as a function, so it runs inside swap_token. The pid is the one
  // the supervisor waits on at this moment, which ties the token to the current launch.
  return swap_token([] { return auth::kc_get("access_token"); }, zarn_ws_token::bun_port(), zarn_ws_token::token(),
                    static_cast<int>(current_engine_pid()));
}

base::Result<base::Json> zarn_reload_kb() {
  return reload_kb(zarn_ws_token::bun_port(), zarn_ws_token::token());
}

}  // namespace sidecar_zarn
