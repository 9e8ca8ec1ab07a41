/*
 * Drives the application's event callbacks with a fake app and checks what they leave behind:
 * shutdown calls, window calls, log lines, emitted events and routed URLs. Recording handles write
 * to a shared `CallLog`, which makes the order of calls visible. Log lines are compared in full,
 * because a link may carry a one-time code that must appear there only as a length. The emitted
 * event and the router still get the complete URL.
 */
#include "sonavox_lib/callbacks.hpp"

#include <gtest/gtest.h>

#include "recording_handles.hpp"
#include "shell/testing/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using shell::testing::FakeApp;
using Strings = std::vector<std::string>;

TEST(RunEvents, ExitStopsDaemonThenEngine) {
  sonavox_lib_test::CallLog log;
  auto app = std::make_shared<FakeApp>();
  // Registered in the other order on purpose: the handler's order is fixed, not registration's.
  app->manage<sidecar_zarn::ZarnSidecarHandle>(std::make_shared<sonavox_lib_test::RecordingEngine>(log));
  app->manage<sidecar::SidecarHandle>(std::make_shared<sonavox_lib_test::RecordingDaemon>(log));
  sonavox_lib::on_run_event(app, {shell::RunEventKind::exit_requested});
  EXPECT_EQ(log.get(), (Strings{"daemon.shutdown", "engine.shutdown"}));

  // Only some handles registered (exit before setup reached them): the others are skipped.
  sonavox_lib_test::CallLog partial;
  auto early = std::make_shared<FakeApp>();
  early->manage<sidecar_zarn::ZarnSidecarHandle>(std::make_shared<sonavox_lib_test::RecordingEngine>(partial));
  sonavox_lib::on_run_event(early, {shell::RunEventKind::exit_requested});
  EXPECT_EQ(partial.get(), Strings{"engine.shutdown"});
  // With no handle registered at all, the check is simply that the call returns.
  sonavox_lib::on_run_event(std::make_shared<FakeApp>(), {shell::RunEventKind::exit_requested});
}

// A HOME with a stale desktop restore link; the restore removes it.
struct StaleRestoreLink {
  StaleRestoreLink() {
    std::filesystem::create_directories(home / "Desktop");
    std::filesystem::create_symlink("/nonexistent", link());
    // HOME belongs to the whole process and stays set after this object is gone, so a test that
    // relies on a home folder makes its own.
    setenv("HOME", home.path().c_str(), 1);
    // A value inherited from the machine would otherwise take precedence over the `.config` folder
    // under the temporary HOME.
    unsetenv("XDG_CONFIG_HOME");
  }
  std::filesystem::path link() const { return home / "Desktop/Velmora AI"; }
  // `is_symlink` looks at the link itself. `exists` would follow it to its missing target and
  // report false even before the restore ran.
  bool removed() const { return !std::filesystem::is_symlink(link()); }
  test_support::TempDir home;
};

TEST(RunEvents, ReopenRestoresHudOtherEventsDoNothing) {
  StaleRestoreLink restore;
  auto app = std::make_shared<FakeApp>();
  auto hud = app->add_window("hud");
  sonavox_lib_test::CallLog log;
  app->manage<sidecar::SidecarHandle>(std::make_shared<sonavox_lib_test::RecordingDaemon>(log));
  // This event comes first, while the call list is still empty, so the list checked after the
  // reopen holds that event's calls alone.
  sonavox_lib::on_run_event(app, {shell::RunEventKind::other});
  EXPECT_TRUE(hud->calls().empty());
  sonavox_lib::on_run_event(app, {shell::RunEventKind::reopen});
  EXPECT_EQ(hud->calls(), (Strings{"show", "unminimize", "set_focus"}));
  EXPECT_TRUE(restore.removed());
  // The daemon handle is registered only to show that neither event shuts it down.
  EXPECT_TRUE(log.get().empty());
}

TEST(SecondLaunch, LogsArgvRedactedAndRestoresHud) {
  using namespace std::string_literals;
  struct Case {
    Strings argv;
    // The full expected output without its line end. Lengths count bytes, including NUL: two high
    // bytes, one NUL and "code=SECRET" make 2 + 1 + 11 = 14. The `s` suffix on such literals keeps
    // them from being cut at the NUL. In the last row the URL parser drops the trailing NUL, so
    // the code counts 6 and not 7.
    std::string line;
  };
  const std::string prefix = "[single-instance] second launch prevented, argv=";
  // Only an address the parser takes is shown, redacted; any other argument by its length, since a
  // callback the parser refused still carries its code and its bytes could forge a line.
  const Case cases[] = {
      {{"/usr/bin/Sonavox"}, prefix + R"(["<16 bytes>"])"},
      {{"Sonavox", "sonavox://auth-callback?code=SECRET&state=xy"},
       prefix + R"(["<7 bytes>", "sonavox://auth-callback?code=<6>&state=<2>"])"},
      {{"Sonavox", "sonavox://auth callback?code=SECRET"}, prefix + R"(["<7 bytes>", "<35 bytes>"])"},
      {{"Sonavox", "sonavox://auth-callback:99999?code=SECRET"}, prefix + R"(["<7 bytes>", "<41 bytes>"])"},
      {{"Sonavox", "sonavox://[::1?code=SECRET"}, prefix + R"(["<7 bytes>", "<26 bytes>"])"},
      {{"Sonavox", "sonavox://auth\0callback?code=SECRET"s}, prefix + R"(["<7 bytes>", "<35 bytes>"])"},
      {{"Sonavox\n[auth] FAKE-LINE", "sonavox://x\r\n[auth] FAKE?code=SECRET", "\xff\xfe\0code=SECRET"s},
       prefix + R"(["<24 bytes>", "<36 bytes>", "<14 bytes>"])"},
      {{"Sonavox", "sonavox://auth-callback/\n[auth]\xff?code=SECRET\0"s},
       prefix + R"(["<7 bytes>", "sonavox://auth-callback/[auth]%FF?code=<6>"])"},
  };
  for (const auto& c : cases) {
    StaleRestoreLink restore;
    auto app = std::make_shared<FakeApp>();
    auto hud = app->add_window("hud");
    // Starts hidden, so that being visible afterwards can only come from the callback.
    hud->visible = false;
    testing::internal::CaptureStderr();
    sonavox_lib::on_second_launch(app, c.argv, "/tmp");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line + "\n");
    EXPECT_TRUE(hud->visible);
    EXPECT_TRUE(restore.removed());
  }
}

struct Routed {
  std::vector<std::string> urls;
  // The returned function holds a pointer to this object, so the object must stay in place for as
  // long as the function may be called. It records the URL instead of starting any routing.
  sonavox_lib::RouterSpawner spawner() {
    return [this](shell::AppRef, std::string url) { urls.push_back(std::move(url)); };
  }
};

TEST(OpenedUrls, EachUrlLoggedEmittedAndRoutedInOrder) {
  auto app = std::make_shared<FakeApp>();
  Routed routed;
  // The second URL shows the normalising: scheme and host become lower case and an empty path
  // becomes "/". The first keeps its empty path, because its scheme is not one of the web's
  // special ones.
  const base::Json payload = {"sonavox://auth-callback?code=secret1&state=s2", "HTTPS://Example.com"};
  testing::internal::CaptureStderr();
  sonavox_lib::on_opened_urls(app, payload, routed.spawner());
  auto err = testing::internal::GetCapturedStderr();
  // Logged with query values replaced by their lengths: the one-time code never reaches hud.log.
  EXPECT_EQ(err,
            "[deep-link] received: sonavox://auth-callback?code=<7>&state=<2>\n"
            "[deep-link] received: https://example.com/\n");
  auto events = app->emitted("deep-link-received");
  ASSERT_EQ(events.size(), 2u);
  // The event carries the code in full; only the log line is redacted.
  EXPECT_EQ(events[0].payload, "sonavox://auth-callback?code=secret1&state=s2");
  EXPECT_EQ(events[0].target, "");
  EXPECT_EQ(events[1].payload, "https://example.com/");
  EXPECT_EQ(routed.urls, (Strings{"sonavox://auth-callback?code=secret1&state=s2", "https://example.com/"}));
}

TEST(OpenedUrls, AnythingButAnArrayOfUrlsDoesNothing) {
  const base::Json payloads[] = {
      base::Json::array(),
      "sonavox://auth-callback",  // a URL text, not a JSON array
      base::Json::object(),
      base::Json{1, 2},
      base::Json{"https://ok.example", "not a url"},
      base::Json{"https://ok.example", nullptr},
      nullptr,
  };
  for (const auto& payload : payloads) {
    auto app = std::make_shared<FakeApp>();
    Routed routed;
    testing::internal::CaptureStderr();
    sonavox_lib::on_opened_urls(app, payload, routed.spawner());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << payload.dump();
    EXPECT_TRUE(app->emitted().empty()) << payload.dump();
    EXPECT_TRUE(routed.urls.empty()) << payload.dump();
  }
}

TEST(OpenedUrls, OddBytesInALinkStayOnItsOneLine) {
  auto app = std::make_shared<FakeApp>();
  Routed routed;
  // The parser removes tabs and line breaks, which keeps each link on one log line. The length 22
  // is given because the second text holds a NUL: 15 bytes up to the slash, 2 high bytes, "?x="
  // and 2 more.
  const base::Json payload = {"sonavox://auth-callback/\r\n[auth]\tFAKE-LINE?code=SECRET%0A&state=s",
                              std::string("sonavox://open/\xff\xc3?x=\0\x85", 22)};
  testing::internal::CaptureStderr();
  sonavox_lib::on_opened_urls(app, payload, routed.spawner());
  // Lengths are those of the percent-encoded value. "SECRET%0A" counts 9, and the two raw bytes of
  // `x` become "%00%85", which counts 6.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[deep-link] received: sonavox://auth-callback/[auth]FAKE-LINE?code=<9>&state=<1>\n"
            "[deep-link] received: sonavox://open/%FF%C3?x=<6>\n");
  // Odd bytes are encoded or dropped but do not make the link invalid, so both are still routed.
  EXPECT_EQ(routed.urls.size(), 2u);
}

TEST(OpenedUrls, PayloadAsJsonTextAndFailedEmitStillRoutes) {
  auto app = std::make_shared<FakeApp>();
  // Makes emitting fail, to show that the router does not depend on the event having gone out.
  app->fail_emit = true;
  Routed routed;
  testing::internal::CaptureStderr();
  // This payload is a JSON string whose text is itself an array, and it is parsed once more. A
  // bare URL as text, as in the test of ignored payloads, is no array and does nothing.
  sonavox_lib::on_opened_urls(app, R"(["sonavox://open"])", routed.spawner());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[deep-link] received: sonavox://open\n");
  EXPECT_EQ(routed.urls, Strings{"sonavox://open"});
}

}  // namespace
