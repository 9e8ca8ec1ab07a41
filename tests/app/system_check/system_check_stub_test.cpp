// The system check against the back-end stand-in (real Bun, real HTTP) and a real TCP listener as
// the engine, with the keychain in memory and scripted audio layers: the results and their order in
// both audio modes, the session's rejection codes, the upstream states, an engine that starts late
// or never, a back end that cannot be reached, and a second token read that times out.
#include "system_check/system_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "account_test/backend_stub.hpp"
#include "auth/sign_out.hpp"
#include "auth/tokens.hpp"
#include "keychain/keychain.hpp"
#include "platform_audio/fake_audio.hpp"
#include "platform_keychain/fake_secret_store.hpp"
#include "sidecar_test/stub_engine.hpp"

namespace system_check {
namespace {

using account_test::json;
using platform_audio::fake::FakeAudioInputHost;
using platform_audio::fake::FakeInputDevice;
using platform_audio::fake::FakeSystemAudioCapture;
using platform_audio::fake::MicScript;
using platform_audio::fake::SystemScript;
using Clock = std::chrono::steady_clock;

// A socket listening on 127.0.0.1 (the engine, as far as a TCP probe can tell).
class Listener {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname reads back below; any other value
  // is bound as given. If bind or listen fails, the constructor returns early and port() stays 0,
  // which is what the fixture's SetUp checks for.
  explicit Listener(std::uint16_t port = 0) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a given port be bound again while old connections on it still linger in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing here calls accept: the kernel completes each handshake itself and parks the
    // connection in the backlog, so a connecting probe succeeds without a thread to serve it.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 16) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
  }
  // Closing the socket makes later connections to the port fail, which the late-engine test relies
  // on when it resets its listener.
  ~Listener() { ::close(m_fd); }
  // The object owns the descriptor, and a copy would close the same number twice.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::uint16_t port() const { return m_port; }

 private:
  int m_fd = -1;
  std::uint16_t m_port = 0;
};

// Keeps the order and any duplicates, so one comparison with kFullRun checks which items ran, how
// many there were and their sequence.
std::vector<std::string> ids(const std::vector<CheckResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.emplace_back(r.id);
  return out;
}

// The reference points into the caller's vector, so pass a named vector that outlives its use, not
// a temporary. A missing id throws with its name, which fails the test.
const CheckResult& find(const std::vector<CheckResult>& results, std::string_view id) {
  for (const auto& r : results)
    if (r.id == id) return r;
  throw std::runtime_error("no result " + std::string(id));
}

// The ten ids of a run that gets past the session, in result order. A run stopped at the session
// gives nine instead: the list then has no sys_audio.
const std::vector<std::string> kFullRun = {"auth",        "mic_tcc", "screen_tcc", "sys_audio",    "api_health",
                                           "bun_sidecar", "gemini",  "assemblyai", "speechmatics", "deepgram"};

class StubbedCheck : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub.ok());
    ASSERT_NE(engine.port(), 0);
    auth::install_keychain_store(store);
  }
  // The auth keychain calls take no store argument, so the fixture's store is installed for the
  // whole process and has to be taken out after each test.
  void TearDown() override { auth::install_keychain_store(nullptr); }

  // A session made at the stand-in and stored as a sign-in stores it; answers its access token.
  std::string sign_in() {
    auto minted = stub.mint_session();
    // EXPECT rather than ASSERT, because ASSERT only compiles in a function that returns void.
    EXPECT_TRUE(auth::persist_token_pair(minted["access_token"].get<std::string>(),
                                         minted["refresh_token"].get<std::string>(), minted["expires_in"],
                                         minted["refresh_expires_in"]));
    for (auto [item_name, key] :
         {std::pair{"user_id", "user_id"}, {"server_device_id", "device_id"}, {"session_id", "session_id"}})
      EXPECT_TRUE(auth::kc_set(item_name, minted[key].get<std::string>()));
    return minted["access_token"].get<std::string>();
  }
  // Folds a failed read and an absent item into the same nullopt, so an empty answer alone does
  // not prove that the item was deleted.
  std::optional<std::string> stored_token() { return auth::kc_get(auth::kAccessToken).value_or(std::nullopt); }

  // Builds a new world on each call, so a test can change its fields without touching another run.
  // The wipe and announce callbacks hold `this`, so a world must not outlive the fixture; the app
  // and the port are captured by value.
  ProbeWorld world() {
    ProbeWorld w;
    w.read_token = [] { return auth::kc_get(auth::kAccessToken); };
    w.refresh = [app = app] { return auth::refresh_session(app); };
    // Counts the call and then does the real wipe, so tests can check both that it was asked for
    // and that the token is gone.
    w.wipe_session = [this] {
      ++wipes;
      auth::wipe_session_tokens();
    };
    w.microphones = [] {
      platform_audio::InputConfigRange mono{1, 48000, 48000, 48, 96000, platform_audio::SampleFormat::f32};
      // One device with one configuration, also named as the default: the microphone probe fails
      // if either the default or the configuration is missing.
      return std::make_shared<FakeAudioInputHost>(MicScript{{FakeInputDevice{"mic", "Mic", true, {mono}}}, "mic"});
    };
    w.system_audio = [] { return std::make_shared<FakeSystemAudioCapture>(SystemScript{}); };
    w.screen = std::make_shared<X11CaptureAccess>();
    w.engine_port = [port = engine.port()] { return port; };
    w.announce = [this](std::string_view phase) {
      std::lock_guard lock(mutex);
      phases.emplace_back(phase);
    };
    // The fixture's listener is already open, so this deadline only bounds a failing run. Tests of
    // a late or absent engine set their own.
    w.limits.engine_deadline = 2s;
    return w;
  }
  std::size_t requests(std::string_view route) { return stub.requests_to(route).size(); }
  // An absent status is sent as an explicit null, while a null body is left out of the request
  // altogether.
  void upstream(const std::string& name, std::optional<int> status, json body = nullptr, int delay_ms = 0) {
    json state = {{"name", name}, {"status", status ? json(*status) : json(nullptr)}, {"delay_ms", delay_ms}};
    if (!body.is_null()) state["body"] = body;
    stub.post("/test/upstream", state);
  }

  account_test::BackendStub stub;
  sidecar_test::ScopedEnv proxy{"VELMORA_PROXY_URL", stub.base()};
  std::shared_ptr<platform_keychain::testing::FakeSecretStore> store =
      std::make_shared<platform_keychain::testing::FakeSecretStore>();
  test_support::TempDir root;
  std::shared_ptr<shell::testing::FakeApp> app = std::make_shared<shell::testing::FakeApp>(root.path());
  Listener engine;
  // Atomic because ConcurrentChecksShareOneRefresh runs two checks on separate threads, and either
  // could call the wipe.
  std::atomic<int> wipes{0};
  std::mutex mutex;
  std::vector<std::string> phases;
};

TEST_F(StubbedCheck, ASignedInMachinePassesEveryItemInPhaseOrderInBothModes) {
  auto token = sign_in();
  // Capturing starts after the sign-in, and the text is read before the mic-only run, so the log
  // checks below see the stereo run alone.
  sidecar_test::CapturedStderr err;
  auto stereo = run_system_check_in(world(), std::string("stereo"));
  EXPECT_EQ(ids(stereo), kFullRun);
  for (const auto& r : stereo) {
    EXPECT_EQ(r.status, Status::Ok) << r.id << ": " << r.message;
    // The screen item is exempt because a pass on X11 carries an explanatory message.
    if (r.id != "screen_tcc") {
      EXPECT_EQ(r.message, "") << r.id;
    }
  }
  EXPECT_TRUE(find(stereo, "screen_tcc").blocking);
  EXPECT_TRUE(find(stereo, "sys_audio").blocking);
  EXPECT_EQ(phases, (std::vector<std::string>{"session", "permissions", "services", "llm", "done"}));

  // The model probes carry the session's token; the health route goes without one.
  for (auto name : {"gemini", "assemblyai", "speechmatics", "deepgram"}) {
    auto sent = stub.requests_to("GET /health/upstream/" + std::string(name));
    // Exactly one request per model, which also makes the index 0 below valid.
    ASSERT_EQ(sent.size(), 1u) << name;
    EXPECT_EQ(sent[0]["authorization"], "Bearer " + token);
  }
  EXPECT_TRUE(stub.requests_to("GET /health")[0]["authorization"].is_null());

  auto text = err.text();
  EXPECT_NE(text.find("[syscheck] START audio_mode=\"stereo\" stereo=true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[syscheck] phase: llm\n"), std::string::npos);
  EXPECT_NE(text.find("[syscheck]          auth Ok "), std::string::npos) << text;
  EXPECT_NE(text.find("[syscheck] DONE 10 checks in "), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos) << "the token reached the log";

  // The fixture's list gathers the phases of every run, so without this the count at the end would
  // be 10 instead of 5.
  phases.clear();
  // Items that mic-only mode does not need keep their place as non-blocking skips, so the ids
  // equal those of the stereo run.
  auto mic_only = run_system_check_in(world(), std::string("mic_only"));
  EXPECT_EQ(ids(mic_only), kFullRun);
  const auto& screen = find(mic_only, "screen_tcc");
  EXPECT_EQ(screen.status, Status::Skip);
  EXPECT_FALSE(screen.blocking);
  EXPECT_EQ(screen.message, "Not required in mic-only mode");
  const auto& sys_audio = find(mic_only, "sys_audio");
  EXPECT_EQ(sys_audio.status, Status::Skip);
  EXPECT_FALSE(sys_audio.blocking);
  EXPECT_EQ(sys_audio.message, "Not required in mic-only mode");
  EXPECT_EQ(phases.size(), 5u);
}

TEST_F(StubbedCheck, TheSessionsRejectionCodes) {
  // How the stand-in answers the refresh: its own new pair, a failure of the moment, or a refusal.
  enum class Refresh { renews, fails, refused };
  struct Case {
    const char* name;
    int status;
    // Sent as the answer to the session check, and again as the answer to the refresh when that is
    // refused.
    json body;
    Refresh refresh;
    Status want;
    std::string message;
    FixAction action;
    // Whether exactly one refresh request is expected; otherwise none may be sent.
    bool refreshed;
    // Whether the world's wipe is expected, after which no access token may be stored.
    bool wiped;
  };
  const std::string revoked = "This session was revoked. Sign in again.";
  const std::string invalid = "Session invalid or expired — sign in again.";
  const std::string renewal_failed = "Couldn't renew the session just now — check your connection, then retry.";
  const auto sign_in_again = FixAction::sign_in();
  const auto retry = FixAction::retry();
  // A revocation or reuse code without a hint wipes at once, with no refresh. A hint, the time
  // cap, an unknown session or an unparsable body tries one refresh first. If that is refused, the
  // pair is wiped except after the time cap: there the 403 leads to one refresh, the sign-in
  // action and a token that stays stored. A 500 does neither.
  const Case cases[] = {
      {"revoked without a hint",
       401,
       {{"error", {{"code", "session_revoked"}}}},
       Refresh::renews,
       Status::Fail,
       revoked,
       sign_in_again,
       false,
       true},
      {"revoked with a hint, cured by a refresh",
       401,
       {{"error", {{"code", "session_revoked"}, {"details", {{"refresh_hint", true}}}}}},
       Refresh::renews,
       Status::Ok,
       "",
       FixAction::none(),
       true,
       false},
      {"reuse without a hint",
       401,
       {{"error", {{"code", "refresh_reuse_detected"}}}},
       Refresh::renews,
       Status::Fail,
       invalid,
       sign_in_again,
       false,
       true},
      {"time cap, refresh refused",
       403,
       {{"error", {{"code", "session_cap_elapsed"}}}},
       Refresh::refused,
       Status::Fail,
       invalid,
       sign_in_again,
       true,
       false},
      {"not found, refresh refused, own message",
       401,
       {{"code", "session_not_found"}, {"message", "Gone for good"}},
       Refresh::refused,
       Status::Fail,
       "Gone for good",
       sign_in_again,
       true,
       true},
      {"unparsable body, refresh refused", 401, "<html>nope</html>", Refresh::refused, Status::Fail, invalid,
       sign_in_again, true, true},
      // A refresh that fails for the moment proves nothing against the refresh token: it stays.
      {"not found, refresh fails for the moment",
       401,
       {{"code", "session_not_found"}, {"message", "Gone for good"}},
       Refresh::fails,
       Status::Fail,
       renewal_failed,
       retry,
       true,
       false},
      {"unparsable body, refresh fails for the moment", 401, "<html>nope</html>", Refresh::fails, Status::Fail,
       renewal_failed, retry, true, false},
      {"time cap, refresh fails for the moment",
       403,
       {{"error", {{"code", "session_cap_elapsed"}}}},
       Refresh::fails,
       Status::Fail,
       renewal_failed,
       retry,
       true,
       false},
      {"server error", 500, "", Refresh::renews, Status::Fail, "Unexpected HTTP 500 Internal Server Error", retry,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.post("/test/reset", json::object());
    wipes = 0;
    auto token = sign_in();
    stub.script("GET /session-status", json::array({{{"status", c.status}, {"body", c.body}}}));
    if (c.refresh == Refresh::fails)
      stub.script("POST /token-refresh", json::array({{{"status", 502}, {"body", "down"}}}));
    if (c.refresh == Refresh::refused)
      stub.script("POST /token-refresh", json::array({{{"status", 403}, {"body", c.body}}}));
    auto result = check_auth(world(), token);
    EXPECT_EQ(result.status, c.want);
    EXPECT_EQ(result.message, c.message);
    EXPECT_TRUE(result.blocking);
    EXPECT_EQ(result.action, c.action);
    EXPECT_EQ(requests("POST /token-refresh"), c.refreshed ? 1u : 0u);
    EXPECT_EQ(wipes, c.wiped ? 1 : 0);
    EXPECT_EQ(stored_token().has_value(), !c.wiped);
    if (c.refresh == Refresh::fails) {
      EXPECT_EQ(stored_token(), token) << "the session's pair is kept for the next try";
    }
    if (c.want == Status::Ok) {
      EXPECT_NE(stored_token(), token) << "the refreshed pair is stored";
    }
  }
}

// In the running app a wipe tells the page and the engine supervisor, as every sign-out does.
TEST_F(StubbedCheck, TheAppsWipeAnnouncesTheSignOut) {
  auto token = sign_in();
  stub.script("GET /session-status", json::array({{{"status", 401}, {"body", {{"error", {{"code", "revoked"}}}}}}}));
  // This uses the world the app itself runs with, so the fixture's wipe counter is not involved:
  // the evidence is the empty store and the single auth-changed event.
  auto result = check_auth(app_world(app), token);
  EXPECT_EQ(result.message, "This session was revoked. Sign in again.");
  EXPECT_FALSE(stored_token());
  EXPECT_EQ(app->emitted("auth-changed").size(), 1u);
  EXPECT_EQ(requests("POST /token-refresh"), 0u);
}

// Two checks meet a rejection at once: they share one refresh, so the service never sees the
// rotated refresh token twice (which it would take for theft and end the session).
TEST_F(StubbedCheck, ConcurrentChecksShareOneRefresh) {
  auto token = sign_in();
  json hinted = {{"status", 401},
                 {"body", {{"error", {{"code", "session_revoked"}, {"details", {{"refresh_hint", true}}}}}}}};
  // One scripted rejection for each of the two checks.
  stub.script("GET /session-status", json::array({hinted, hinted}));
  // The delay holds the first refresh open long enough for the other check to meet its rejection
  // meanwhile. Without it the first could finish early, and the two would never overlap.
  stub.script("POST /token-refresh", json::array({{{"delay_ms", 600}}}));
  // Both threads use this world by reference. It is declared before the futures, whose destructors
  // wait for their threads, so it outlives them even if the test ends early.
  auto w = world();
  auto a = std::async(std::launch::async, [&] { return check_auth(w, token); });
  auto b = std::async(std::launch::async, [&] { return check_auth(w, token); });
  EXPECT_EQ(a.get().status, Status::Ok);
  EXPECT_EQ(b.get().status, Status::Ok);
  EXPECT_EQ(requests("POST /token-refresh"), 1u);
  EXPECT_EQ(wipes, 0);
  // A named copy: the range of a for statement does not keep alive a temporary it is taken from.
  auto state = stub.state();
  // A session marked as revoked here would mean the old refresh token had been presented twice.
  for (auto& s : state["sessions"]) EXPECT_TRUE(s["revoked"].is_null()) << s;
}

TEST_F(StubbedCheck, UpstreamStatesAndTheHealthRoute) {
  sign_in();
  // The same status weighs differently by service: 503 blocks for gemini but only warns for
  // assemblyai, and 404 warns for speechmatics but is a skip for deepgram.
  upstream("gemini", 503);
  upstream("assemblyai", 503);
  upstream("speechmatics", 404);
  upstream("deepgram", 404);
  auto results = run_all(world(), true);
  ASSERT_EQ(ids(results), kFullRun);
  struct Want {
    const char* id;
    Status status;
    bool blocking;
    std::string message;
  };
  const Want wants[] = {
      {"gemini", Status::Fail, true, "Answer service is unreachable right now — this is upstream, not your setup."},
      {"assemblyai", Status::Warn, false, "HTTP 503 Service Unavailable — transcription may fail to start."},
      {"speechmatics", Status::Warn, false, "HTTP 404 Not Found — transcription may fall back or fail to start."},
      {"deepgram", Status::Skip, false, "Health route not deployed yet — not treated as an outage."},
  };
  for (const auto& w : wants) {
    const auto& r = find(results, w.id);
    EXPECT_EQ(r.status, w.status) << w.id;
    EXPECT_EQ(r.blocking, w.blocking) << w.id;
    EXPECT_EQ(r.message, w.message) << w.id;
  }
  EXPECT_EQ(find(results, "deepgram").elapsed_ms, 0u);
  EXPECT_EQ(find(results, "gemini").action, FixAction::retry());

  // A rate limit shows the service's words; a slow upstream is a network warning at the limit; a
  // failing health route names the host.
  upstream("gemini", 429, {{"error", {{"message", "Too many checks — try in 30 s"}}}});
  upstream("assemblyai", std::nullopt);
  upstream("speechmatics", std::nullopt);
  // The answer would take 3 s against the 1 s request limit set below, so an elapsed time under
  // 2.5 s shows that the check gave up rather than waited.
  upstream("deepgram", std::nullopt, nullptr, 3000);
  stub.script("GET /health", json::array({{{"status", 502}}}));
  auto w = world();
  w.limits.request = 1s;
  auto token = stored_token();
  EXPECT_EQ(check_gemini(w, token).message, "Too many checks — try in 30 s");
  auto slow = check_deepgram(w, token);
  EXPECT_EQ(slow.status, Status::Warn);
  EXPECT_TRUE(slow.message.starts_with("Network: ")) << slow.message;
  EXPECT_TRUE(slow.message.ends_with(" — if AssemblyAI drops, there is no failover.")) << slow.message;
  EXPECT_LT(slow.elapsed_ms, 2500u);
  auto health = check_api_health(w);
  EXPECT_EQ(health.status, Status::Fail);
  EXPECT_EQ(health.message, stub.base().substr(7) + " returned HTTP 502 Bad Gateway");
}

TEST_F(StubbedCheck, AnEngineThatListensLateAndOneThatNeverDoes) {
  auto port = sidecar_test::free_port();
  // Optional, so that the socket can be opened later on the other thread and closed again with
  // reset().
  std::optional<Listener> late;
  std::thread opens([&] {
    std::this_thread::sleep_for(1200ms);
    late.emplace(port);
  });
  auto w = world();
  w.engine_port = [port] { return port; };
  w.limits.engine_deadline = 10s;
  auto started = Clock::now();
  auto r = check_bun_sidecar(w);
  // Joining before `late` is touched again keeps the two threads from using it at once, and a
  // thread still joinable at its destruction would end the process.
  opens.join();
  EXPECT_EQ(r.status, Status::Ok) << r.message;
  // The thread may begin its 1200 ms sleep a little before the check starts its clock, hence the
  // 100 ms of slack. The 4 s bound shows that the check ends soon after the port opens, not at its
  // 10 s deadline.
  EXPECT_GE(r.elapsed_ms, 1100u);
  EXPECT_LT(Clock::now() - started, 4s);

  // Closes the port again, so the second check runs its whole 1500 ms deadline.
  late.reset();
  w.limits.engine_deadline = 1500ms;
  auto never = check_bun_sidecar(w);
  EXPECT_EQ(never.status, Status::Fail);
  EXPECT_TRUE(never.blocking);
  EXPECT_EQ(never.action, FixAction::restart_sidecar());
  EXPECT_EQ(never.message, "Velmora isn't responding — restarting usually fixes this.");
  EXPECT_GE(never.elapsed_ms, 1500u);
  EXPECT_LT(never.elapsed_ms, 3000u);
}

TEST_F(StubbedCheck, ABackEndThatCannotBeReached) {
  sign_in();
  auto closed = sidecar_test::free_port();
  // Replaces the fixture's address for this test only. The port was free a moment ago and nothing
  // listens on it.
  sidecar_test::ScopedEnv nowhere{"VELMORA_PROXY_URL", "http://127.0.0.1:" + std::to_string(closed)};
  auto results = run_all(world(), true);
  // Nine, not ten: the network failure stops the run at the session.
  ASSERT_EQ(results.size(), 9u);
  EXPECT_EQ(results[0].status, Status::Fail);
  EXPECT_EQ(results[0].action, FixAction::retry());
  const auto host = "127.0.0.1:" + std::to_string(closed);
  EXPECT_TRUE(results[0].message.starts_with("Cannot reach " + host + "/session-status: ")) << results[0].message;
  EXPECT_EQ(wipes, 0) << "a network failure never signs the person out";
  EXPECT_TRUE(stored_token());

  auto health = check_api_health(world());
  EXPECT_TRUE(
      health.message.starts_with("Cannot reach " + host + ":443 — allow HTTPS to " + host + ":443 on this network ("))
      << health.message;
}

TEST_F(StubbedCheck, ASecondTokenReadThatTimesOutLeavesTheFirstToken) {
  auto token = sign_in();
  auto w = world();
  // The second read answers only once the run is over (or after 5 s, so that a run that waits for
  // it ends too), and with a token of its own: a run that waited would send that one.
  auto reads = std::make_shared<std::atomic<int>>(0);
  // The callback keeps a shared_future, not the promise itself. share() is needed because a plain
  // future can only be moved, which would make the lambda impossible to copy into a std::function.
  auto run_over = std::make_shared<std::promise<void>>();
  w.read_token = [reads, over = run_over->get_future().share()]() -> TokenRead {
    // Only the second read is held back; the first and any after it go to the store.
    if (++*reads != 2) return auth::kc_get(auth::kAccessToken);
    (void)over.wait_for(5s);
    return std::optional<std::string>("a-token-read-too-late");
  };
  // Far below the 5 s the held read may take, so the run has to go on without it.
  w.limits.keychain = 300ms;
  auto results = run_all(w, true);
  // Releases the held read, but only after the results are in, so its token cannot have reached
  // the requests checked below.
  run_over->set_value();
  ASSERT_EQ(ids(results), kFullRun);
  EXPECT_EQ(find(results, "gemini").status, Status::Ok);
  for (auto name : {"gemini", "assemblyai", "speechmatics", "deepgram"}) {
    auto sent = stub.requests_to("GET /health/upstream/" + std::string(name));
    ASSERT_EQ(sent.size(), 1u) << name;
    EXPECT_EQ(sent[0]["authorization"], "Bearer " + token) << name;
  }
  // The abandoned read still runs, into a slot nobody waits on any more.
  EXPECT_TRUE(sidecar_test::wait_until([&] { return *reads == 2; }, 10s));
}

}  // namespace
}  // namespace system_check
