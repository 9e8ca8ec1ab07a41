#include "hud_audio/audio_error.hpp"

#include "hud_audio/audio_config.hpp"
#include "hud_audio/capture_stats.hpp"

namespace hud_audio {

namespace {
std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}
}  // namespace

std::string AudioError::display() const {
  switch (kind) {
    case Kind::ConfigInvalid: return "config invalid: " + text;
    case Kind::NoInputDevice: return "no default input device available";
    case Kind::AudioDevice: return "audio device: " + text;
    case Kind::Sck: return "system-audio: " + text;
    case Kind::ScreenRecordingDenied: return "Screen Recording permission denied (macOS TCC)";
    case Kind::MixerSpawn: return "mixer thread failed to spawn: " + text;
  }
  return text;
}

std::string AudioError::debug() const {
  switch (kind) {
    case Kind::ConfigInvalid: return "ConfigInvalid(" + debug_quoted(text) + ")";
    case Kind::NoInputDevice: return "NoInputDevice";
    case Kind::AudioDevice: return "AudioDevice(" + debug_quoted(text) + ")";
    case Kind::Sck: return "Sck(" + debug_quoted(text) + ")";
    case Kind::ScreenRecordingDenied: return "ScreenRecordingDenied";
    case Kind::MixerSpawn: return "MixerSpawn(" + debug_quoted(text) + ")";
  }
  return text;
}

std::string_view capture_mode_name(CaptureMode m) { return m == CaptureMode::MicOnly ? "MicOnly" : "StereoMicSck"; }

void wake_mixer(CaptureStats& stats, CaptureSide side, std::uint64_t samples) {
  if (samples == 0) return;
  (side == CaptureSide::mic ? stats.mic_pushed : stats.sys_pushed).fetch_add(samples);
  if (!stats.has_work()) return;
  // Taking the lock (when free) orders this wake after a mixer that is between its check and its
  // wait; when the lock is busy the mixer is awake anyway, and the next push wakes it again.
  if (stats.wake_lock.try_lock()) stats.wake_lock.unlock();
  stats.wake.notify_one();
}

}  // namespace hud_audio
