/*
 * Binds everything the system check's probes need to the running app: token reads, session refresh
 * and wipe, audio and screen layers, engine port and phase events. The closures that need the app
 * hold it weakly, so a check that outlives it gets an "unavailable" refresh error and its events
 * are dropped. Layers registered as managed state win over the defaults.
 */
#include "system_check/system_check.hpp"

#include "auth/sign_out.hpp"
#include "auth/tokens.hpp"
#include "keychain/keychain.hpp"
#include "platform_pulse/pulse_audio_input.hpp"
#include "platform_pulse/pulse_system_audio.hpp"
#include "zarn_ws_token/zarn_ws_token.hpp"

namespace system_check {

std::shared_ptr<X11CaptureAccess> x11_capture_access() {
  // One instance for the whole process, made on the first call, so its state carries over from one
  // check to the next.
  static const auto layer = std::make_shared<X11CaptureAccess>();
  return layer;
}

namespace {

// The audio layer registered with the shell as managed state (tests), else a PulseAudio one of the
// run's own.
template <class Layer, class Pulse>
std::function<std::shared_ptr<Layer>()> registered_or_pulse(const shell::AppHandlePtr& app) {
  // The lookup happens once, when the world is built; a PulseAudio layer is made later, and anew
  // on each call of the returned function.
  auto registered = app->try_state<Layer>();
  return [registered]() -> std::shared_ptr<Layer> {
    if (registered) return registered;
    platform_pulse::LoopOptions options;
    options.client_name = "Sonavox";
    return std::make_shared<Pulse>(std::move(options));
  };
}

}  // namespace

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
    // The wipe runs before the event, so that a listener acting on it doesn't meet the old tokens,
    // and it runs even when the app has ended.
    auth::wipe_session_tokens();
    if (auto strong = weak.lock()) (void)strong->emit("auth-changed", nullptr);
  };
  world.microphones = registered_or_pulse<platform_audio::AudioInputHost, platform_pulse::PulseInputHost>(app);
  world.system_audio = registered_or_pulse<platform_audio::SystemAudioCapture, platform_pulse::PulseSystemAudioCapture>(
      app);
  auto registered_screen = app->try_state<ScreenCaptureAccess>();
  world.screen = registered_screen ? registered_screen : x11_capture_access();
  world.engine_port = [] { return zarn_ws_token::bun_port(); };
  world.announce = [weak](std::string_view phase) {
    if (auto strong = weak.lock()) (void)strong->emit("syscheck-phase", base::Json(phase));
  };
  return world;
}

}  // namespace system_check
