// The system-audio item against a PulseAudio server of the test's own: it passes while the default
// sink's monitor can be recorded (also when the sink sleeps for idleness, as on a desktop with
// nothing playing), and blocks a stereo session with a message that says why when the sink is held
// suspended or there is no default sink at all.
#include "system_check/probes.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "platform_pulse/pulse_system_audio.hpp"
#include "pulse_testing/private_pulse.hpp"

namespace system_check {
namespace {

using namespace std::chrono_literals;

class SystemAudioItem : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(pulse.running()) << "pulseaudio did not start"; }

  CheckResult check() {
    ProbeWorld world;
    world.system_audio = [server = pulse.server()] {
      return std::make_shared<platform_pulse::PulseSystemAudioCapture>(
          platform_pulse::LoopOptions{.server = server, .client_name = "syscheck-test"});
    };
    return check_sys_audio(world, true);
  }

  // The state `pactl list short sinks` shows for `sink` ("RUNNING", "IDLE", "SUSPENDED").
  std::string sink_state(const std::string& sink) {
    auto list = pulse.pactl_output({"list", "short", "sinks"});
    auto at = list.find(sink + "\t");
    if (at == std::string::npos) return "absent";
    auto line = list.substr(at, list.find('\n', at) - at);
    return line.substr(line.rfind('\t') + 1);
  }

  pulse_testing::PrivatePulse pulse;
};

const std::string kAfter =
    ". The copilot would not hear the other side of the call. Check the sound output (the default sink) in your "
    "sound settings, then retry.";

TEST_F(SystemAudioItem, PassesWhileTheMonitorOpensAndBlocksWhileTheSinkIsHeldSuspended) {
  auto ok = check();
  EXPECT_EQ(ok.status, Status::Ok) << ok.message;
  EXPECT_TRUE(ok.blocking);

  ASSERT_EQ(pulse.pactl({"suspend-sink", "speakers", "1"}), 0);
  auto held = check();
  EXPECT_EQ(held.status, Status::Fail);
  EXPECT_TRUE(held.blocking);
  EXPECT_EQ(held.message,
            "System audio cannot be captured: the monitor speakers.monitor of the default sink speakers is "
            "suspended" +
                kAfter);
  EXPECT_EQ(held.action, FixAction::retry());

  ASSERT_EQ(pulse.pactl({"suspend-sink", "speakers", "0"}), 0);
  EXPECT_EQ(check().status, Status::Ok);
}

TEST_F(SystemAudioItem, ASinkAsleepForIdlenessWakesForTheCheck) {
  ASSERT_EQ(pulse.pactl({"load-module", "module-suspend-on-idle", "timeout=1"}), 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sink_state("speakers") != "SUSPENDED" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(sink_state("speakers"), "SUSPENDED");
  auto result = check();
  EXPECT_EQ(result.status, Status::Ok) << result.message;
}

TEST_F(SystemAudioItem, BlocksWithoutADefaultSink) {
  // Every sink goes (the microphones that remap the others' monitors go with them).
  for (auto sink : {"sink_name=speakers ", "sink_name=micfeed ", "sink_name=micfeed44 "})
    ASSERT_TRUE(pulse.unload_module_with(sink)) << sink;
  ASSERT_EQ(pulse.pactl_output({"list", "short", "sinks"}), "");
  auto none = check();
  EXPECT_EQ(none.status, Status::Fail);
  EXPECT_TRUE(none.blocking);
  EXPECT_EQ(none.message, "System audio cannot be captured: no default sink" + kAfter);
}

}  // namespace
}  // namespace system_check
