#include "system_check/system_check.hpp"

#include "auth/sign_out.hpp"
#include "auth/tokens.hpp"
#include "keychain/keychain.hpp"
#include "platform_pulse/pulse_audio_input.hpp"
#include "zarn_ws_token/zarn_ws_token.hpp"

namespace system_check {

std::shared_ptr<X11CaptureAccess> x11_capture_access() {
  static const auto layer = std::make_shared<X11CaptureAccess>();
  return layer;
}

ProbeWorld app_world(const shell::AppHandlePtr& app) {
  std::weak_ptr<shell::AppHandle> weak = app;
  ProbeWorld world;
  world.read_token = [] { return auth::kc_get(auth::kAccessToken); };
  world.refresh = [weak]() -> std::expected<void, auth::RefreshError> {
    auto strong = weak.lock();
    if (!strong) return std::unexpected(auth::RefreshError{auth::RefreshFailure::unavailable, "the app has ended"});
    return auth::refresh_session(strong);
  };
  // The page and the engine supervisor learn of the wipe as of any other sign-out.
  world.wipe_session = [weak] {
    auth::wipe_session_tokens();
    if (auto strong = weak.lock()) (void)strong->emit("auth-changed", nullptr);
  };
  auto registered_mics = app->try_state<platform_audio::AudioInputHost>();
  world.microphones = [registered_mics]() -> std::shared_ptr<platform_audio::AudioInputHost> {
    if (registered_mics) return registered_mics;
    platform_pulse::LoopOptions options;
    options.client_name = "Sonavox";
    return std::make_shared<platform_pulse::PulseInputHost>(std::move(options));
  };
  auto registered_screen = app->try_state<ScreenCaptureAccess>();
  world.screen = registered_screen ? registered_screen : x11_capture_access();
  world.engine_port = [] { return zarn_ws_token::bun_port(); };
  world.announce = [weak](std::string_view phase) {
    if (auto strong = weak.lock()) (void)strong->emit("syscheck-phase", base::Json(phase));
  };
  return world;
}

}  // namespace system_check
