/*
 * Runs commands through the handler from make_dispatcher against a fake app in a temporary folder,
 * and checks replies, side effects and the thread that answers. The fixture's call() hands back a
 * live probe, while answer() insists that the call was taken and answered once, and returns the
 * reply. Commands that need state find it on the app through manage<T>(), and the keychain goes in
 * through auth::install_keychain_store, so tests put their fakes in place before the calls that
 * need them.
 */
#include "dispatcher/dispatcher.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "auth/sign_in.hpp"
#include "boot_trace/boot_trace.hpp"
#include "invoke_probe.hpp"
#include "keychain/keychain.hpp"
#include "platform_camera/camera.hpp"
#include "platform_keychain/fake_secret_store.hpp"
#include "platform_screen/fake_screen.hpp"
#include "shell/testing/fake_app.hpp"
#include "sidecar/sidecar.hpp"
#include "sidecar_zarn/sidecar_zarn.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using base::Json;
using dispatcher_testing::InvokeProbe;
using test_support::TempDir;
using nlohmann::literals::operator""_json;

class Dispatcher : public ::testing::Test {
 protected:
  Dispatcher() : app(std::make_shared<shell::testing::FakeApp>(tmp.path())) {}

  // The probe holds a mutex and its callback captures its address, so it can be neither copied nor
  // moved; returning it directly builds it in the caller's own variable.
  InvokeProbe call(std::string command, Json args = Json::object()) {
    return InvokeProbe(handler, app, std::move(command), std::move(args));
  }
  // The reply of a call that must be handled; fails the test when it is not answered in time.
  base::Result<Json> answer(std::string command, Json args = Json::object()) {
    InvokeProbe probe(handler, app, command, std::move(args));
    EXPECT_TRUE(probe.handled) << command;
    auto reply = probe.reply();
    EXPECT_TRUE(reply.has_value()) << command << " was not answered";
    EXPECT_EQ(probe.replies(), 1) << command;
    // A timeout has already been recorded as a failure above. ASSERT needs a void function, so
    // this placeholder error lets the caller's own checks go on instead of reading an empty
    // optional.
    return reply.value_or(std::unexpected(std::string("no reply")));
  }

  // Declared before app because members are built in this order and the fake app takes its path;
  // it is also destroyed last.
  TempDir tmp;
  std::shared_ptr<shell::testing::FakeApp> app;
  shell::InvokeHandler handler = dispatcher::make_dispatcher();
};

TEST_F(Dispatcher, UnknownNamesAreLeftToTheShell) {
  for (auto name : {"Get_app_version", "get_app_version ", "get-app-version", "", "plugin:window|hide"}) {
    auto probe = call(name);
    // A false return hands the call back, and the resolver must still be unused so that the shell
    // can answer it.
    EXPECT_FALSE(probe.handled) << name;
    EXPECT_FALSE(probe.answered()) << name;
  }
}

TEST_F(Dispatcher, DecodingFailureAnswersAndSkipsTheBody) {
  // sessionId is valid and only turnJson is wrong, so a body that started before the decoding was
  // complete would show up as a sessions folder.
  auto reply = answer("persist_turn", R"({"sessionId":"hud-1","turnJson":42})"_json);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "invalid args `turnJson` for command `persist_turn`: expected a string, got an integer");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data" / "sessions")) << "the body ran";

  // The first failing parameter in declaration order is reported.
  reply = answer("publish_report", R"({"htmlContent":1})"_json);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "invalid args `reason` for command `publish_report`: missing required key reason");
}

TEST_F(Dispatcher, SyncFileCommandsRoundTrip) {
  auto path = answer("persist_turn", R"({"sessionId":"hud-2026-08-18T09-04-05","turnJson":"{\"ts\":1}"})"_json);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (tmp.path() / "data/sessions/hud-2026-08-18T09-04-05/turns.jsonl").string());
  auto lines = answer("load_persisted_turns", R"({"sessionId":"hud-2026-08-18T09-04-05"})"_json);
  ASSERT_TRUE(lines) << lines.error();
  // Each stored line comes back as a string, not as parsed JSON.
  EXPECT_EQ(*lines, R"(["{\"ts\":1}"])"_json);

  auto report = answer("publish_report", R"({"reason":"manual","logContent":"L","htmlContent":"H"})"_json);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->get<std::string>().ends_with(".log"));
  EXPECT_EQ(test_support::read_file(report->get<std::string>()), "L");
}

TEST_F(Dispatcher, SyncCommandsAnswerInsideTheCallAsyncOnesFromTheRuntime) {
  InvokeProbe sync(handler, app, "get_app_version");
  // Checked without waiting, since a sync command has to reply before the handler returns, on the
  // caller's thread.
  EXPECT_TRUE(sync.answered());
  EXPECT_EQ(sync.answered_on(), std::this_thread::get_id());

  InvokeProbe async(handler, app, "get_auth_status");
  ASSERT_TRUE(async.reply());
  EXPECT_NE(async.answered_on(), std::this_thread::get_id());

  auto decoded = answer("run_system_check", R"({"audioMode":3})"_json);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(),
            "invalid args `audioMode` for command `run_system_check`: expected a string, got an integer");
}

// A camera whose opening waits until the test lets it go: a measurement that takes its time.
class HeldCameras final : public platform_camera::CameraHost {
 public:
  // The future is shared, so one set_value releases each holder at once. The 30 second limit on
  // the wait ends it even if the test stops before the release.
  explicit HeldCameras(std::shared_future<void> released) : m_released(std::move(released)) {}
  platform_camera::CameraResult<std::unique_ptr<platform_camera::Camera>> open(std::size_t) override {
    // Counted before the wait, so that the test can see the call is being held.
    ++entered;
    (void)m_released.wait_for(std::chrono::seconds(30));
    return std::unexpected(std::string("no camera here"));
  }
  std::atomic<int> entered{0};

 private:
  std::shared_future<void> m_released;
};

// A keychain whose reads wait until the test lets them go: the async commands that read it stand
// for whatever else the page has in flight.
class HeldKeychain final : public platform_keychain::testing::FakeSecretStore {
 public:
  explicit HeldKeychain(std::shared_future<void> released) : m_released(std::move(released)) {}
  platform_keychain::StoreResult<std::optional<std::string>> lookup(std::string_view service,
                                                                    std::string_view account) override {
    ++entered;
    (void)m_released.wait_for(std::chrono::seconds(30));
    return FakeSecretStore::lookup(service, account);
  }
  std::atomic<int> entered{0};

 private:
  std::shared_future<void> m_released;
};

// Polls every 10 ms for up to 2000 rounds, about 20 seconds, then tests once more so that a
// condition met during the last sleep still counts.
bool wait_for_state(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// Commands that wait long (a camera session, the whole system check) run beside the runtime's
// shared workers. With every worker but one taken by other commands in flight, a camera
// measurement and a system check in progress leave that one to a quick command.
TEST_F(Dispatcher, LongWaitsLeaveTheWorkersToOtherCommands) {
  setenv("HOME", tmp.path().c_str(), 1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto keychain = std::make_shared<HeldKeychain>(released);
  auth::install_keychain_store(keychain);
  auto cameras = std::make_shared<HeldCameras>(released);
  app->manage<platform_camera::CameraHost>(cameras);
  app->manage<platform_screen::ScreenSource>(std::make_shared<platform_screen::fake::FakeScreen>());
  // The system check announces its first phase before anything else; this listener holds it there.
  auto checks_entered = std::make_shared<std::atomic<int>>(0);
  app->listen("syscheck-phase", [checks_entered, released](const Json&) {
    ++*checks_entered;
    (void)released.wait_for(std::chrono::seconds(30));
  });

  // hardware_concurrency may return 0, so at least two workers are assumed; with 8 cores, seven
  // calls are held and one worker is left. The figure has to equal the size of the runtime's pool,
  // or the test no longer leaves exactly one worker free.
  const int workers = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  std::vector<std::unique_ptr<InvokeProbe>> held;
  for (int i = 0; i < workers - 1; ++i) held.push_back(std::make_unique<InvokeProbe>(handler, app, "get_auth_status"));
  // The exact count shows that each of these calls is parked in the keychain before the long ones
  // are started.
  ASSERT_TRUE(wait_for_state([&] { return keychain->entered == workers - 1; }));
  held.push_back(std::make_unique<InvokeProbe>(handler, app, "measure_viewing_distance_cm"));
  held.push_back(std::make_unique<InvokeProbe>(handler, app, "run_system_check", R"({"audioMode":"stereo"})"_json));
  // The result is dropped because both counts are checked again below, after the quick command.
  wait_for_state([&] { return cameras->entered == 1 && *checks_entered == 1; });

  InvokeProbe quick(handler, app, "list_capture_windows");
  EXPECT_TRUE(quick.reply(std::chrono::seconds(20)).has_value()) << "a quick command waited behind the long ones";
  EXPECT_EQ(cameras->entered, 1);
  EXPECT_EQ(*checks_entered, 1);
  // Has to come before the release: a held command that ended early, for instance at its 30 second
  // limit, would mean that the workers were not occupied throughout.
  for (auto& h : held) EXPECT_FALSE(h->answered()) << "a held command ended before it was let go";

  release.set_value();
  // has_value asks only whether a reply arrived, so a command that ended in an error passes too.
  for (auto& h : held) EXPECT_TRUE(h->reply(std::chrono::seconds(30)).has_value());
  auth::install_keychain_store(nullptr);
}

TEST_F(Dispatcher, ManagedStateMustBeRegistered) {
  struct Case {
    const char* command;
    Json args;
    const char* type;
  };
  // Nothing has been registered on the app, and the arguments are valid, so the failure is about
  // the state alone and names both the type and the command.
  const Case cases[] = {{"restart_sidecar", Json::object(), "SidecarHandle"},
                        {"sidecar_control", R"({"cmd":"start"})"_json, "SidecarHandle"},
                        {"restart_zarn_sidecar", Json::object(), "ZarnSidecarHandle"},
                        {"cancel_sign_in", Json::object(), "PkceState"},
                        {"sign_in", Json::object(), "PkceState"}};
  for (const auto& c : cases) {
    auto reply = answer(c.command, c.args);
    ASSERT_FALSE(reply) << c.command;
    EXPECT_EQ(reply.error(), std::string("state not managed: ") + c.type + " (command " + c.command + ")");
  }
}

TEST_F(Dispatcher, ChildProcessCommandsReachTheirHandles) {
  struct CountingEngine : sidecar_zarn::ZarnSidecarHandle {
    void restart() override { ++restarts; }
    std::atomic<int> restarts{0};
  };
  struct RecordingDaemon : sidecar::SidecarHandle {
    base::Result<void> write_frame(const std::string& json) override {
      frames.push_back(json);
      return {};
    }
    void restart() override { ++restarts; }
    std::vector<std::string> frames;
    std::atomic<int> restarts{0};
  };
  auto engine = std::make_shared<CountingEngine>();
  auto daemon = std::make_shared<RecordingDaemon>();
  app->manage<sidecar_zarn::ZarnSidecarHandle>(engine);
  app->manage<sidecar::SidecarHandle>(daemon);

  // A command without a result answers with JSON null, and the comparison also fails if the reply
  // is an error.
  EXPECT_EQ(answer("restart_zarn_sidecar"), Json(nullptr));
  EXPECT_EQ(engine->restarts, 1);
  EXPECT_EQ(answer("restart_sidecar"), Json(nullptr));
  EXPECT_EQ(daemon->restarts, 1);

  EXPECT_EQ(answer("sidecar_control", R"({"cmd":"start"})"_json), Json(nullptr));
  EXPECT_EQ(answer("sidecar_control", R"({"payload":{"cmd":"mute","on":true}})"_json), Json(nullptr));
  // The exact text of each frame matters: a bare cmd is wrapped as {"cmd":"start"}, while a
  // payload is sent as the frame itself, without the payload key around it.
  EXPECT_EQ(daemon->frames, (std::vector<std::string>{R"({"cmd":"start"})", R"({"cmd":"mute","on":true})"}));
  // Both parameters are optional, so an empty call reaches the handler and fails there.
  auto empty = answer("sidecar_control");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "missing cmd or payload");
}

TEST_F(Dispatcher, ShellCommandsAndTheirBootTraceSteps) {
  // The trace file is fixed once per process from HOME; each test runs in its own process.
  setenv("HOME", tmp.path().c_str(), 1);
  boot_trace::init();

  EXPECT_EQ(answer("get_app_version"), Json("0.1.0"));
  auto url = answer("get_zarn_ws_url");
  ASSERT_TRUE(url);
  EXPECT_NE(url->get<std::string>().find("token="), std::string::npos);
  EXPECT_EQ(answer("boot_trace", R"({"phase":"boot","detail":"page up"})"_json), Json(nullptr));

  auto trace = answer("read_boot_trace");
  ASSERT_TRUE(trace);
  auto text = trace->get<std::string>();
  EXPECT_NE(text.find("get_app_version ENTERED"), std::string::npos) << text;
  EXPECT_NE(text.find("get_zarn_ws_url ENTERED"), std::string::npos) << text;
  EXPECT_NE(text.find("js:boot"), std::string::npos) << text;

  // The restore link goes on the desktop of HOME; a stale one is removed.
  std::filesystem::create_directories(tmp.path() / "Desktop");
  std::filesystem::create_symlink("/nonexistent", tmp.path() / "Desktop/Velmora AI");
  EXPECT_EQ(answer("set_desktop_restore", R"({"show":false})"_json), Json(nullptr));
  // The link's target does not exist, so is_symlink is asked: exists follows links and would say
  // false whether or not the link was removed.
  EXPECT_FALSE(std::filesystem::is_symlink(tmp.path() / "Desktop/Velmora AI"));

  EXPECT_EQ(answer("quit_app"), Json(nullptr));
  EXPECT_EQ(app->exit_code, 0);
}

TEST_F(Dispatcher, WindowCommandsReachTheWindows) {
  auto hud = app->add_window("hud");
  app->cursor = {1234, 567};
  EXPECT_EQ(answer("cursor_position"), R"([1234, 567])"_json);
  EXPECT_EQ(answer("set_capturable", R"({"capturable":true})"_json), Json(true));
  // Capturable and content-protected are opposites, so asking for true has to clear the window's
  // protection.
  EXPECT_FALSE(hud->content_protected());
  // Comparing the dumped text also fixes that before and after are present as null rather than
  // left out.
  EXPECT_EQ(answer("set_click_through", R"({"enabled":false})"_json).value().dump(),
            R"({"after":null,"before":null,"enabled":false})");
  EXPECT_EQ(answer("toggle_dock_icon", R"({"show":true})"_json), Json(nullptr));
  EXPECT_EQ(app->activation_policy(), shell::ActivationPolicy::regular);
  // The eye line acts on the calling window (the probe calls from "hud").
  EXPECT_EQ(answer("align_hud_to_eyeline"), R"([352, 8])"_json);
  EXPECT_EQ(answer("hide_all_windows"), Json(nullptr));
  EXPECT_FALSE(hud->visible);
  auto reply = answer("set_click_through", R"({"enabled":"yes"})"_json);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "invalid args `enabled` for command `set_click_through`: expected a boolean, got a string");
}

TEST_F(Dispatcher, RemoveAllDataWithAnotherScopeKeepsEverything) {
  test_support::write_file(tmp.path() / "data/sessions/s/turns.jsonl", "{}\n");
  // The scope is matched with its case: Remove_All is not remove_all, so the command succeeds with
  // a note and leaves the files.
  EXPECT_EQ(answer("remove_all_data", R"({"scope":"Remove_All"})"_json), R"(["keep_data: nothing removed"])"_json);
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "data/sessions/s/turns.jsonl"));
}

TEST_F(Dispatcher, RemoveAllDataTakesTheShellsFoldersAndHome) {
  auto store = std::make_shared<platform_keychain::testing::FakeSecretStore>();
  auth::install_keychain_store(store);
  ASSERT_TRUE(auth::kc_set("access_token", "secret"));
  // Set before the command runs, so that the log folder removed under HOME is the one this test
  // creates.
  setenv("HOME", (tmp.path() / "home").c_str(), 1);
  test_support::write_file(tmp.path() / "data/sessions/s/turns.jsonl", "{}\n");
  test_support::write_file(tmp.path() / "home/Library/Logs/com.sonavox.app/old.log", "x");

  auto report = answer("remove_all_data", R"({"scope":"remove_all"})"_json);
  ASSERT_TRUE(report) << report.error();
  // Positions matter here: the access token is third, the data folder ninth and the log folder
  // last. ASSERT stops the test before an index up to 9 is read from a shorter report.
  ASSERT_EQ(report->size(), 10u) << report->dump();
  EXPECT_EQ((*report)[2], "keychain:access_token");
  EXPECT_EQ((*report)[8], (tmp.path() / "data").string());
  EXPECT_EQ((*report)[9], (tmp.path() / "home/Library/Logs/com.sonavox.app").string());
  EXPECT_TRUE(store->items().empty());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "data"));
}

}  // namespace
