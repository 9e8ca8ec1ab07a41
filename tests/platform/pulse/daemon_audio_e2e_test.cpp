// The real daemon capturing from a private PulseAudio server and streaming to the stand-in engine:
// tones played into the devices must come out as the right channel, rate and scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <engine_peer/engine_peer.hpp>

#include "pulse_testing/private_pulse.hpp"
#include "test_support/daemon_driver.hpp"

namespace platform_pulse {
namespace {

using namespace std::chrono_literals;
using json = base::Json;
using pulse_testing::PrivatePulse;
using test_support::DaemonDriver;

// The two channels of the PCM frames a connection received, as floats on the 16-bit scale.
struct Channels {
  std::vector<float> mic, sys;
  size_t frames = 0;
};

Channels channels_of(const std::vector<engine_peer::Message>& messages, size_t skip_frames) {
  Channels out;
  for (const auto& m : messages) {
    if (m.kind != engine_peer::Message::Kind::binary) continue;
    if (out.frames++ < skip_frames) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(m.bytes.data());
    for (size_t i = 0; i + 3 < m.bytes.size(); i += 4) {
      // Little-endian whatever the host: the frame format says so.
      out.mic.push_back(float(int16_t(p[i] | p[i + 1] << 8)) / 32767.0f);
      out.sys.push_back(float(int16_t(p[i + 2] | p[i + 3] << 8)) / 32767.0f);
    }
  }
  return out;
}

// The power of the `hz` tone in each 20 ms frame, averaged over the frames. A daemon short of CPU
// (the sanitizer run on a loaded machine) drops samples between frames, as it should: a tone
// measured across those seams loses most of its power to the phase jumps, but within every frame
// it is whole.
double frame_tone_power(const std::vector<float>& samples, double hz) {
  constexpr size_t kFrame = 960;
  double sum = 0;
  size_t frames = 0;
  for (size_t at = 0; at + kFrame <= samples.size(); at += kFrame, ++frames)
    sum += pulse_testing::tone_power(std::span(samples).subspan(at, kFrame), 48000, hz);
  return frames ? sum / double(frames) : 0;
}

size_t binary_count(const engine_peer::Connection& c) {
  return size_t(std::ranges::count(c.messages, engine_peer::Message::Kind::binary, &engine_peer::Message::kind));
}

class DaemonAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = engine_peer::EnginePeer::start();
    ASSERT_TRUE(started) << started.error();
    peer = std::move(*started);
  }

  // Starts the daemon on the private server and a session, and waits until frames flow.
  void start_session(std::vector<std::string> extra_env = {}) {
    auto env = pulse.env();
    env.push_back("SVC_ZARN_WS_URL=" + peer->url());
    env.push_back("SVC_ZARN_WS_TOKEN=e2e-token");
    env.push_back("NO_COLOR=1");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    daemon = start_daemon(env);
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_event("ready", json::object(), 10s)) << daemon->log();
    ASSERT_TRUE(daemon->send_json({{"cmd", "start"}}));
    ASSERT_TRUE(daemon->wait_event("sidecar_state", {{"state", "active"}}, 15s)) << daemon->log();
  }

  // Waits until the newest connection holds `n` more frames than it had; returns it.
  engine_peer::Connection wait_frames(size_t n, std::chrono::milliseconds limit) {
    size_t base = 0;
    if (auto cs = peer->connections(); !cs.empty()) base = binary_count(cs.back());
    peer->wait_until([&](const auto& cs) { return !cs.empty() && binary_count(cs.back()) >= base + n; },
                     limit);
    auto cs = peer->connections();
    return cs.empty() ? engine_peer::Connection{} : cs.back();
  }

  // Waits until the newest frame carries a tone on `channel` (0 microphone, 1 speakers). A player
  // can start seconds after it was asked to on a loaded machine, so frames are counted from here.
  bool wait_tone(int channel, std::chrono::milliseconds limit) {
    return peer->wait_until(
        [channel](const auto& cs) {
          if (cs.empty()) return false;
          const auto& ms = cs.back().messages;
          auto last = std::ranges::find(ms.rbegin(), ms.rend(), engine_peer::Message::Kind::binary,
                                        &engine_peer::Message::kind);
          if (last == ms.rend()) return false;
          const auto ch = channels_of({*last}, 0);
          return std::ranges::any_of(channel == 0 ? ch.mic : ch.sys, [](float v) { return std::abs(v) > 0.25f; });
        },
        limit);
  }

  PrivatePulse pulse;
  std::unique_ptr<engine_peer::EnginePeer> peer;
  std::unique_ptr<DaemonDriver> daemon;

  std::unique_ptr<DaemonDriver> start_daemon(const std::vector<std::string>& env) {
    auto started = DaemonDriver::start(SONAVOXD_PATH, {test_support::env_map(env), pulse.folder() / "daemon.log"});
    EXPECT_TRUE(started) << started.error();
    return started ? std::move(*started) : nullptr;
  }
};

TEST_F(DaemonAudioTest, MicrophoneIsChannelZeroAndSpeakersChannelOne) {
  start_session();
  auto mic_tone = pulse.play_tone("micfeed", 48000, 1, 1000, 6);
  auto sys_tone = pulse.play_tone("speakers", 48000, 2, 440, 6);
  ASSERT_TRUE(wait_tone(0, 15s) && wait_tone(1, 15s)) << daemon->log();
  // The second after the next one is well inside both 6 s tones.
  const auto c = wait_frames(100, 15s);
  const auto total = binary_count(c);
  ASSERT_GE(total, 100u) << daemon->log();
  const auto ch = channels_of(c.messages, total - 50);
  ASSERT_EQ(ch.mic.size(), 48000u) << "50 frames of 20 ms at 48 kHz";
  // A sine of amplitude 0.5 has power 0.0625: the right scale and byte order, or nothing like it.
  EXPECT_NEAR(frame_tone_power(ch.mic, 1000), 0.0625, 0.02);
  EXPECT_NEAR(frame_tone_power(ch.sys, 440), 0.0625, 0.02);
  EXPECT_LT(frame_tone_power(ch.mic, 440), 0.001) << "speakers leaked into channel 0";
  EXPECT_LT(frame_tone_power(ch.sys, 1000), 0.001) << "microphone leaked into channel 1";
}

TEST_F(DaemonAudioTest, FortyFourKilohertzMicrophoneArrivesAtFortyEight) {
  start_session({"SVC_AUDIO_MIC_DEVICE=testmic44"});
  auto tone = pulse.play_tone("micfeed44", 44100, 2, 1000, 6);
  ASSERT_TRUE(wait_tone(0, 15s)) << daemon->log();
  const auto c = wait_frames(100, 15s);
  const auto total = binary_count(c);
  ASSERT_GE(total, 100u) << daemon->log();
  const auto ch = channels_of(c.messages, total - 50);
  // Taken at 44.1 kHz as if it were 48 kHz, the tone would sit at 1088 Hz.
  EXPECT_NEAR(frame_tone_power(ch.mic, 1000), 0.0625, 0.02);
  EXPECT_LT(frame_tone_power(ch.mic, 1088), 0.005);
  const auto log = daemon->log();
  EXPECT_NE(log.find("mic capture starting"), std::string::npos) << log;
  EXPECT_NE(log.find("2ch 44100-44100Hz"), std::string::npos) << log;
}

TEST_F(DaemonAudioTest, MutedMicrophoneIsAllZerosWhileSpeakersStillFlow) {
  start_session();
  ASSERT_TRUE(daemon->send_json({{"cmd", "mute"}, {"channel", 0}, {"on", true}}));
  auto mic_tone = pulse.play_tone("micfeed", 48000, 1, 1000, 6);
  auto sys_tone = pulse.play_tone("speakers", 48000, 2, 440, 6);
  // The mute went out before the players were started, and a player takes far longer to be heard
  // than the daemon takes to apply a command: from the speakers' first tone on, the microphone's
  // tone plays into a muted channel.
  ASSERT_TRUE(wait_tone(1, 15s)) << daemon->log();
  const auto c = wait_frames(100, 15s);
  const auto total = binary_count(c);
  ASSERT_GE(total, 100u) << daemon->log();
  const auto ch = channels_of(c.messages, total - 100);
  EXPECT_TRUE(std::ranges::all_of(ch.mic, [](float v) { return v == 0.0f; }));
  EXPECT_NEAR(frame_tone_power(ch.sys, 440), 0.0625, 0.02);
}

TEST_F(DaemonAudioTest, UnloadedMicrophoneSourceGivesTheErrorEvent) {
  start_session({"SVC_AUDIO_MIC_DEVICE=testmic", "SVC_AUDIO_MODE=mic_only"});
  ASSERT_TRUE(pulse.unload_module_with("source_name=testmic "));
  auto error = daemon->wait_event(
      "error",
      {{"component", "audio"},
       {"message", "mic stream: The requested device is no longer available. For example, it has been unplugged."}},
      10s);
  EXPECT_TRUE(error) << daemon->log();
}

TEST_F(DaemonAudioTest, DeviceNameMatchingNothingFailsTheStart) {
  auto env = pulse.env();
  env.push_back("SVC_ZARN_WS_URL=" + peer->url());
  env.push_back("SVC_AUDIO_MIC_DEVICE=no such microphone");
  daemon = start_daemon(env);
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_event("ready", json::object(), 10s));
  ASSERT_TRUE(daemon->send_json({{"cmd", "start"}}));
  auto error = daemon->wait_event(
      "error", {{"component", "audio"}, {"message", "start failed: no default input device available"}}, 15s);
  EXPECT_TRUE(error) << daemon->log();
}

TEST_F(DaemonAudioTest, RestartedServerGivesRestartingThenRestarted) {
  start_session();
  ASSERT_TRUE(daemon->wait_event("audio_status", {{"state", "sck_ready"}}, 5s));
  const auto before = daemon->event_count();
  pulse.stop();
  auto restarting = daemon->wait_event("audio_status", {{"state", "sck_restarting"}}, 10s, before);
  ASSERT_TRUE(restarting) << daemon->log();
  EXPECT_EQ((*restarting)["sample_rate"], 48000);
  EXPECT_EQ((*restarting)["delay_sec"], 1.0);
  ASSERT_TRUE(pulse.start());
  auto restarted = daemon->wait_event("audio_status", {{"state", "sck_restarted"}, {"sample_rate", 48000}}, 20s, before);
  ASSERT_TRUE(restarted) << daemon->log();
  const auto events = daemon->events();
  auto index_of = [&](const char* state) {
    return std::ranges::find_if(events, [&](const json& e) {
             return e.value("type", "") == "audio_status" && e.value("state", "") == state;
           }) - events.begin();
  };
  EXPECT_LT(index_of("sck_restarting"), index_of("sck_restarted"));
}

}  // namespace
}  // namespace platform_pulse
