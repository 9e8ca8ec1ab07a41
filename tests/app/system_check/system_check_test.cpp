// The pure pieces of the system check, and the probes whose faults only a scripted layer can make
// (no microphone, an unreadable one, a refused screen permission, system audio that cannot be
// opened, a session stopped at the start).
#include "system_check/system_check.hpp"

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "platform_audio/fake_audio.hpp"

namespace system_check {
namespace {

using base::Json;
using platform_audio::fake::FakeAudioInputHost;
using platform_audio::fake::FakeInputDevice;
using platform_audio::fake::MicScript;

// Compares the dumped text rather than the parsed values, so a change in key order fails as well.
TEST(CheckResult, SerialisesInTheOrderThePageReads) {
  // The factory takes the elapsed time before the message, while the JSON puts it last.
  auto result = CheckResult::fail("mic_tcc", "Microphone permission", true, 12, "no mic",
                                  FixAction::grant(PermissionPane::microphone));
  EXPECT_EQ(to_json(result).dump(),
            R"({"id":"mic_tcc","label":"Microphone permission","blocking":true,"status":"fail","message":"no mic",)"
            R"("action":{"kind":"grant_macos_permission","pane":"microphone"},"elapsed_ms":12})");

  // The keys depend on the kind: a grant adds "pane", and the third member comes out as "url" for
  // open_url but as "uri" for open_privacy_settings. The other kinds write nothing besides "kind".
  struct Case {
    FixAction action;
    const char* json;
  };
  const Case cases[] = {
      {FixAction::none(), R"({"kind":"none"})"},
      {FixAction::retry(), R"({"kind":"retry"})"},
      {FixAction::sign_in(), R"({"kind":"sign_in"})"},
      {FixAction::restart_sidecar(), R"({"kind":"restart_sidecar"})"},
      {FixAction::grant(PermissionPane::screen_recording),
       R"({"kind":"grant_macos_permission","pane":"screen_recording"})"},
      {{FixAction::Kind::open_url, {}, "https://example.test/x"},
       R"({"kind":"open_url","url":"https://example.test/x"})"},
      {{FixAction::Kind::open_privacy_settings, {}, "privacy://mic"},
       R"({"kind":"open_privacy_settings","uri":"privacy://mic"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.action).dump(), c.json);
}

// The id is right-aligned in 13 columns after one space: "auth" gets nine blanks of padding,
// "speechmatics" one. A time too long for its column is printed whole, as 123456 shows, and the
// two spaces after "ms" stay even when the message is empty.
TEST(CheckResult, LogLinePadsTheIdAndTheTime) {
  auto ok = CheckResult::ok("auth", "Signed in", true, 42);
  EXPECT_EQ(result_line(ok), "[syscheck]          auth Ok    42ms  ");
  auto slow = CheckResult::fail("speechmatics", "x", false, 123456, "HTTP 503", FixAction::retry());
  EXPECT_EQ(result_line(slow), "[syscheck]  speechmatics Fail 123456ms  HTTP 503");
}

// The message may sit under "error" or at the top level. Text that is not JSON, an empty message,
// a number, an "error" that is a plain string and an array all fall back to the standard text
// without throwing. No case has both messages, so which one wins is not fixed here.
TEST(Describe429, TheBodysMessageElseTheStandardText) {
  const std::string standard = "Rate limited — wait a moment and retry.";
  struct Case {
    const char* body;
    std::string want;
  };
  const Case cases[] = {
      {"", standard},
      {"not json", standard},
      {R"({"error":{"message":""}})", standard},
      {R"({"message":7})", standard},
      {R"({"error":"busy"})", standard},
      {R"([1,2])", standard},
      {R"({"error":{"message":"Slow down — 30 s"}})", "Slow down — 30 s"},
      {R"({"message":"Quota reached"})", "Quota reached"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_429(c.body), c.want) << c.body;
}

// The match is exact: an absent mode, an empty string, other capitals or a hyphen all count as
// stereo, so an unknown value keeps the stricter checks.
TEST(StereoMode, OnlyMicOnlyTurnsItOff) {
  EXPECT_TRUE(stereo_mode(std::nullopt));
  for (auto mode : {"stereo", "", "MIC_ONLY", "mic-only", "mono"}) EXPECT_TRUE(stereo_mode(std::string(mode))) << mode;
  EXPECT_FALSE(stereo_mode(std::string("mic_only")));
}

// A world whose keychain answers but holds no token, so a full run stops at the session. The
// microphones, system audio, screen and announcement are left for each test to set, and a test
// must set the ones its probe uses.
ProbeWorld quiet_world() {
  ProbeWorld world;
  // A successful read that found nothing, which is not the same as a read that failed.
  world.read_token = [] { return TokenRead(std::nullopt); };
  // The return type is spelled out because the body yields only std::unexpected, from which the
  // full expected type cannot be deduced.
  world.refresh = []() -> std::expected<void, auth::RefreshError> {
    return std::unexpected(auth::RefreshError{auth::RefreshFailure::unavailable, "no refresh here"});
  };
  world.wipe_session = [] {};
  world.engine_port = [] { return std::uint16_t{1}; };
  return world;
}

TEST(MicProbe, NamesWhatIsMissingAndItsFix) {
  platform_audio::InputConfigRange mono{1, 48000, 48000, 48, 96000, platform_audio::SampleFormat::f32};
  const auto settings = FixAction::grant(PermissionPane::microphone);
  struct Case {
    const char* name;
    MicScript script;
    std::optional<MicProblem> want;
  };
  // A script gives the devices, the default's name and, optionally, an error of the whole host.
  // That error leads to Retry, since no permission would bring a server back, while a missing
  // default or an unreadable device leads to the microphone settings.
  const Case cases[] = {
      {"a microphone", {{FakeInputDevice{"mic", "Mic", true, {mono}}}, "mic"}, std::nullopt},
      {"no default",
       {{FakeInputDevice{"mic", "Mic", true, {mono}}}, std::nullopt},
       MicProblem{"No default input device (mic not connected?)", settings}},
      {"no sound server",
       {{}, std::nullopt, std::string("A backend-specific error has occurred: connect: Connection refused")},
       MicProblem{"Cannot reach the sound server — start PulseAudio, then retry (A backend-specific error has "
                  "occurred: connect: Connection refused)",
                  FixAction::retry()}},
      {"unreadable configuration",
       {{FakeInputDevice{"mic", "Mic", true, {}, std::string("Connection terminated")}}, "mic"},
       MicProblem{"PulseAudio cannot access mic (Connection terminated). Grant Microphone permission in System "
                  "Settings.",
                  settings}},
      {"no configuration",
       {{FakeInputDevice{"mic", "Mic", true, {}}}, "mic"},
       MicProblem{"PulseAudio cannot access mic (the device offers no input configuration). Grant Microphone "
                  "permission in System Settings.",
                  settings}},
  };
  for (const auto& c : cases) {
    FakeAudioInputHost host(c.script);
    auto got = mic_probe_blocking(host);
    // Compared first, so that a problem on one side only is reported here; the details are read
    // only when both sides have one.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got && c.want) {
      EXPECT_EQ(got->message, c.want->message) << c.name;
      EXPECT_EQ(got->action, c.want->action) << c.name;
    }
  }

  auto world = quiet_world();
  // An empty script has no devices and no default, so the whole check must give the same message
  // as the "no default" case above.
  world.microphones = [] { return std::make_shared<FakeAudioInputHost>(MicScript{}); };
  auto result = check_mic_tcc(world);
  EXPECT_EQ(result.status, Status::Fail);
  EXPECT_TRUE(result.blocking);
  EXPECT_EQ(to_json(result.action).dump(), R"({"kind":"grant_macos_permission","pane":"microphone"})");
  EXPECT_EQ(result.message, "No default input device (mic not connected?)");

  // The exception comes from the factory, before there is a host to ask. The check has to turn it
  // into a failed result offering Retry instead of letting it escape. The explicit return type is
  // needed because a body that only throws would deduce void.
  world.microphones = []() -> std::shared_ptr<platform_audio::AudioInputHost> { throw std::runtime_error("boom"); };
  result = check_mic_tcc(world);
  EXPECT_EQ(result.status, Status::Fail);
  EXPECT_EQ(result.message, "probe panicked: boom");
  EXPECT_EQ(result.action, FixAction::retry());
}

// Refuses every time and counts the calls, so the test can tell a silent look at the permission
// from a request for it. The counts are atomic, so they hold whichever thread runs the probe.
class RefusingScreen final : public ScreenCaptureAccess {
 public:
  bool preflight() override {
    ++preflights;
    return false;
  }
  void request() override { ++requests; }
  std::atomic<int> preflights{0}, requests{0};
};

TEST(ScreenProbe, X11GrantsAndSaysSoARefusalAsksOnceMicOnlyAsksNothing) {
  auto world = quiet_world();
  auto x11 = std::make_shared<X11CaptureAccess>();
  world.screen = x11;
  auto granted = check_screen_tcc(world, true);
  EXPECT_EQ(granted.status, Status::Ok);
  EXPECT_TRUE(granted.blocking);
  EXPECT_NE(granted.message.find("X11 asks no screen-recording permission"), std::string::npos) << granted.message;
  EXPECT_EQ(x11->preflights(), 1);
  // A request follows only a refused preflight, so a granted screen is never asked.
  EXPECT_EQ(x11->requests(), 0);

  auto refusing = std::make_shared<RefusingScreen>();
  world.screen = refusing;
  auto refused = check_screen_tcc(world, true);
  EXPECT_EQ(refused.status, Status::Fail);
  EXPECT_TRUE(refused.blocking);
  EXPECT_EQ(to_json(refused.action).dump(), R"({"kind":"grant_macos_permission","pane":"screen_recording"})");
  EXPECT_TRUE(
      refused.message.starts_with("Grant Screen Recording so the copilot can hear the other side of the call."));
  EXPECT_EQ(refusing->requests, 1);

  // The refusing screen stays in place: a skip here, with its preflight count still at 1, shows
  // that the mode is tested before the screen is touched.
  auto skipped = check_screen_tcc(world, false);
  EXPECT_EQ(to_json(skipped).dump(),
            R"({"id":"screen_tcc","label":"Screen Recording permission","blocking":false,"status":"skip",)"
            R"("message":"Not required in mic-only mode","action":{"kind":"none"},"elapsed_ms":0})");
  EXPECT_EQ(refusing->preflights, 1) << "mic-only mode asks nothing";
}

TEST(SysAudioProbe, BlocksAStereoSessionThatCouldNotHearTheOtherSide) {
  using platform_audio::SystemAudioError;
  using platform_audio::fake::FakeSystemAudioCapture;
  using platform_audio::fake::SystemScript;
  // The tail shared by both failure messages; the layer's own reason goes in front of it.
  const std::string after =
      ". The copilot would not hear the other side of the call. Check the sound output (the "
      "default sink) in your sound settings, then retry.";
  struct Case {
    const char* name;
    // What the scripted layer answers to the probe: the monitor's name, or the error whose text
    // must reach the message.
    std::expected<std::string, SystemAudioError> probe;
    Status want;
    std::string message;
  };
  const Case cases[] = {
      {"the default sink's monitor opens", std::string("speakers.monitor"), Status::Ok, ""},
      {"no default sink", std::unexpected(SystemAudioError{SystemAudioError::Kind::no_source, 5, "no default sink"}),
       Status::Fail, "System audio cannot be captured: no default sink" + after},
      {"a suspended monitor",
       std::unexpected(SystemAudioError{SystemAudioError::Kind::other, 15,
                                        "the monitor speakers.monitor of the default sink speakers is suspended"}),
       Status::Fail,
       "System audio cannot be captured: the monitor speakers.monitor of the default sink speakers is suspended" +
           after},
  };
  for (const auto& c : cases) {
    auto world = quiet_world();
    // Captures the current case by reference, which holds because the check runs within the same
    // loop pass.
    world.system_audio = [&] { return std::make_shared<FakeSystemAudioCapture>(SystemScript{{{}}, {}, c.probe}); };
    auto result = check_sys_audio(world, true);
    EXPECT_EQ(result.status, c.want) << c.name;
    EXPECT_TRUE(result.blocking) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_EQ(result.action, c.want == Status::Ok ? FixAction::none() : FixAction::retry()) << c.name;
  }

  auto world = quiet_world();
  world.system_audio = []() -> std::shared_ptr<platform_audio::SystemAudioCapture> {
    throw std::runtime_error("boom");
  };
  auto broken = check_sys_audio(world, true);
  EXPECT_EQ(broken.status, Status::Fail);
  EXPECT_EQ(broken.message, "probe panicked: boom");

  // Mic-only needs no system audio: nothing is opened and nothing blocks.
  std::atomic<int> opened{0};
  world.system_audio = [&] {
    ++opened;
    return std::make_shared<FakeSystemAudioCapture>(SystemScript{});
  };
  EXPECT_EQ(to_json(check_sys_audio(world, false)).dump(),
            R"({"id":"sys_audio","label":"System audio capture","blocking":false,"status":"skip",)"
            R"("message":"Not required in mic-only mode","action":{"kind":"none"},"elapsed_ms":0})");
  EXPECT_EQ(opened, 0);
}

TEST(RunAll, WithoutATokenOnlyTheSessionRunsAndEightItemsWait) {
  auto world = quiet_world();
  std::mutex mutex;
  std::vector<std::string> phases;
  std::atomic<int> mic_asked{0};
  // The lock keeps the list whole whichever thread announces. It is read only after the run has
  // returned.
  world.announce = [&](std::string_view p) {
    std::lock_guard lock(mutex);
    phases.emplace_back(p);
  };
  world.microphones = [&] {
    ++mic_asked;
    return std::make_shared<FakeAudioInputHost>(MicScript{});
  };
  auto results = run_all(world, true);
  ASSERT_EQ(results.size(), 9u);
  EXPECT_EQ(to_json(results[0]).dump(),
            R"({"id":"auth","label":"Signed in","blocking":true,"status":"fail",)"
            R"("message":"Not signed in (or Keychain locked) — click Sign In.","action":{"kind":"sign_in"},)"
            R"("elapsed_ms":0})");
  // There is no sys_audio among these even though the run is stereo: eight items plus the session
  // make nine.
  const char* waiting[] = {"mic_tcc", "screen_tcc", "api_health",   "bun_sidecar",
                           "gemini",  "assemblyai", "speechmatics", "deepgram"};
  for (std::size_t i = 0; i < 8; ++i) {
    // Shifted by one because index 0 is the session.
    EXPECT_EQ(results[i + 1].id, waiting[i]);
    EXPECT_EQ(results[i + 1].status, Status::Skip);
    EXPECT_FALSE(results[i + 1].blocking);
    EXPECT_EQ(results[i + 1].message, "Waiting on session");
  }
  EXPECT_EQ(phases, std::vector<std::string>{"session"});
  // The waiting items are filled in without calling their probes.
  EXPECT_EQ(mic_asked, 0);
}

// A phase announcement is only a notice: if it throws, the run must still return its full list.
// This run is mic-only, so it also shows nine items for that mode when the session stops it.
TEST(RunAll, AnAnnouncementThatThrowsChangesNothing) {
  auto world = quiet_world();
  world.announce = [](std::string_view) { throw std::runtime_error("no window"); };
  EXPECT_EQ(run_all(world, false).size(), 9u);
}

}  // namespace
}  // namespace system_check
