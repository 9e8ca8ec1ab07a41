// AudioError: why a capture session could not start. Its display text is what the desktop app
// and the user's logs see ("start failed: " + display()).
#pragma once

#include <cstdint>
#include <string>

namespace hud_audio {

struct AudioError {
  enum class Kind : std::uint8_t { ConfigInvalid, NoInputDevice, AudioDevice, Sck, ScreenRecordingDenied, MixerSpawn };
  Kind kind;
  std::string text;  // empty for the variants that carry nothing

  static AudioError config_invalid(std::string t) { return {Kind::ConfigInvalid, std::move(t)}; }
  static AudioError no_input_device() { return {Kind::NoInputDevice, {}}; }
  static AudioError audio_device(std::string t) { return {Kind::AudioDevice, std::move(t)}; }
  static AudioError sck(std::string t) { return {Kind::Sck, std::move(t)}; }
  static AudioError screen_recording_denied() { return {Kind::ScreenRecordingDenied, {}}; }
  static AudioError mixer_spawn(std::string os_error) { return {Kind::MixerSpawn, std::move(os_error)}; }

  std::string display() const;
  // The variant name, with the carried text in quotes: Sck("initial start timed out ...").
  std::string debug() const;

  bool operator==(const AudioError&) const = default;
};

}  // namespace hud_audio
