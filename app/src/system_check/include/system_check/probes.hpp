#pragma once
// The ten probes of the system check. Each tests one precondition of a capture session and answers
// one CheckResult; none fails or throws. What they need of the world (the keychain, the token
// refresh, the microphone layer, the system-audio layer, the screen layer, the engine port, the
// phase event) comes in a ProbeWorld, so tests replace one piece at a time; the back end is always
// reached over HTTP at the API base address (`VELMORA_PROXY_URL` points tests at the stand-in).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/tokens.hpp"
#include "base/result.hpp"
#include "platform_audio/audio_input.hpp"
#include "platform_audio/system_audio.hpp"
#include "system_check/check_result.hpp"
#include "system_check/screen_access.hpp"

namespace system_check {

using namespace std::chrono_literals;

struct Limits {
  std::chrono::milliseconds keychain{3s};          // each keychain read of the runner
  std::chrono::milliseconds request{8s};           // each HTTP request, whole
  std::chrono::milliseconds engine_deadline{45s};  // the engine probe in all
  std::chrono::milliseconds engine_attempt{400ms};
  std::chrono::milliseconds engine_pause{500ms};
  std::chrono::milliseconds system_audio{5s};  // finding and opening the system-audio source
};

using TokenRead = std::expected<std::optional<std::string>, std::string>;

struct ProbeWorld {
  std::function<TokenRead()> read_token;  // the keychain's "access_token", blocking
  // The account's single-flight token refresh; its failure says whether the service refused.
  std::function<std::expected<void, auth::RefreshError>()> refresh;
  std::function<void()> wipe_session;  // removes the session's items and says so
  std::function<std::shared_ptr<platform_audio::AudioInputHost>()> microphones;
  std::function<std::shared_ptr<platform_audio::SystemAudioCapture>()> system_audio;
  std::shared_ptr<ScreenCaptureAccess> screen;
  std::function<std::uint16_t()> engine_port;
  std::function<void(std::string_view phase)> announce;  // the app event; best effort
  Limits limits;
};

// Item identifiers and labels, in the order of the result list.
namespace item {
inline constexpr std::string_view auth = "auth", auth_label = "Signed in";
inline constexpr std::string_view mic = "mic_tcc", mic_label = "Microphone permission";
inline constexpr std::string_view screen = "screen_tcc", screen_label = "Screen Recording permission";
inline constexpr std::string_view sys_audio = "sys_audio", sys_audio_label = "System audio capture";
inline constexpr std::string_view api = "api_health", api_label = "Backend reachable";
inline constexpr std::string_view engine = "bun_sidecar", engine_label = "Velmora engine";
inline constexpr std::string_view gemini = "gemini", gemini_label = "LLM (Gemini) reachable";
inline constexpr std::string_view assemblyai = "assemblyai", assemblyai_label = "Speech-to-text (AssemblyAI) reachable";
inline constexpr std::string_view speechmatics = "speechmatics",
                                  speechmatics_label = "Speech-to-text (Speechmatics) reachable";
inline constexpr std::string_view deepgram = "deepgram",
                                  deepgram_label = "Speech-to-text (Deepgram failover) reachable";
}  // namespace item

CheckResult check_auth(const ProbeWorld& world, const std::optional<std::string>& token);
CheckResult check_mic_tcc(const ProbeWorld& world);
CheckResult check_screen_tcc(const ProbeWorld& world, bool stereo);
CheckResult check_sys_audio(const ProbeWorld& world, bool stereo);
CheckResult check_api_health(const ProbeWorld& world);
CheckResult check_bun_sidecar(const ProbeWorld& world);
CheckResult check_gemini(const ProbeWorld& world, const std::optional<std::string>& token);
CheckResult check_assemblyai(const ProbeWorld& world, const std::optional<std::string>& token);
CheckResult check_speechmatics(const ProbeWorld& world, const std::optional<std::string>& token);
CheckResult check_deepgram(const ProbeWorld& world, const std::optional<std::string>& token);

// Why the microphone cannot be used, and the fix to offer: the microphone settings, unless the
// sound server itself cannot be reached (then no setting helps, and Retry is the fix).
struct MicProblem {
  std::string message;
  FixAction action;
  bool operator==(const MicProblem&) const = default;
};
// Nothing when the default microphone and its configuration can be read; else the problem.
std::optional<MicProblem> mic_probe_blocking(platform_audio::AudioInputHost& host);

// Nothing when the system-audio source (the default sink's monitor) exists and opens; else what a
// person reads: the reason and what the failure means for the call.
std::optional<std::string> sys_audio_probe_blocking(platform_audio::SystemAudioCapture& layer,
                                                    std::chrono::milliseconds limit);

// Whether a TCP connection to 127.0.0.1:port opens within `limit`.
bool engine_accepts(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace system_check
