// The microphone item against a real PulseAudio of the test's own, running and then stopped: a
// sound server that cannot be reached is named as such, and Retry (not the microphone settings) is
// the fix offered.
#include <gtest/gtest.h>

#include "pulse_testing/private_pulse.hpp"
#include "shell/testing/fake_app.hpp"
#include "sidecar_test/support.hpp"
#include "system_check/system_check.hpp"

namespace system_check {
namespace {

TEST(MicProbeOnPulseAudio, TheMicrophoneOfARunningServerPassesAServerThatIsGoneIsNamed) {
  pulse_testing::PrivatePulse pulse;
  ASSERT_TRUE(pulse.running());
  sidecar_test::ScopedEnv server("PULSE_SERVER", pulse.server());
  auto world = app_world(std::make_shared<shell::testing::FakeApp>());

  auto present = check_mic_tcc(world);
  EXPECT_EQ(present.status, Status::Ok) << present.message;

  pulse.stop();
  auto absent = check_mic_tcc(world);
  EXPECT_EQ(absent.status, Status::Fail);
  EXPECT_TRUE(absent.blocking);
  EXPECT_EQ(absent.action, FixAction::retry());
  EXPECT_TRUE(absent.message.starts_with("Cannot reach the sound server — start PulseAudio, then retry ("))
      << absent.message;
  EXPECT_EQ(absent.message.find("mic not connected"), std::string::npos) << absent.message;
}

}  // namespace
}  // namespace system_check
