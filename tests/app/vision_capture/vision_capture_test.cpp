/*
 * Checks the window list, single-window capture and their error texts against a scripted
 * FakeScreen, so no X server takes part. The pure helpers (classify, is_own_app,
 * capturable_windows, to_json) are called directly with literal input. The other cases build a
 * ScreenScript, hand the shared screen to list_windows or capture_window, and compare the result
 * or the VisionError that comes back. Where the script adds a delay, the call runs out of time
 * while its job goes on in the background, so those tests also wait for the job to finish. The
 * slot that carries a result from job to caller is tested alone at the end.
 */
#include "vision_capture/vision_capture.hpp"

#include <gtest/gtest.h>

#include "platform_image/png.hpp"
#include "platform_screen/fake_screen.hpp"

namespace vision_capture {
namespace {

using namespace std::chrono_literals;
using platform_screen::ScreenError;
using platform_screen::ScreenFailure;
using platform_screen::WindowInfo;
using platform_screen::fake::FakeScreen;
using platform_screen::fake::ScreenScript;

// Pixels are packed as three bytes each with no row padding, so 20 by 10 gives 600 bytes. One
// colour throughout keeps the comparison after a PNG round trip simple.
platform_image::RgbImage solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  platform_image::RgbImage img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b});
  return img;
}

TEST(VisionError, TextsThePageMatches) {
  EXPECT_EQ(VisionError::window_not_found(4242).text(),
            "Window 4242 not found \u2014 it was probably closed or moved to another Space. Re-pick a window.");
  EXPECT_EQ(VisionError::timeout().text(), "SCK didn't respond in 5s \u2014 permission prompt may be waiting for you.");
  EXPECT_EQ(VisionError{VisionError::Kind::PermissionDenied}.text(),
            "Screen Recording permission denied. Grant it in System Settings \u2192 Privacy & Security.");
  EXPECT_EQ(VisionError::encode_failed("empty image").text(), "PNG encode failed: empty image");
  // The second argument is the window id the caller asked for. A server failure keeps its own code
  // and message, and the id 7 does not appear in the text.
  EXPECT_EQ(classify({ScreenFailure::server, 11, "BadAlloc (read window)"}, 7).text(),
            "SCK error: code=11 BadAlloc (read window)");
  // For a vanished window the code and message are dropped and the result carries the requested
  // id, so the user is told to pick again.
  EXPECT_EQ(classify({ScreenFailure::window_gone, 3, "BadWindow"}, 7), VisionError::window_not_found(7));
  // A window that exists but cannot be read keeps the server's wording, so it is not reported as
  // closed.
  EXPECT_EQ(classify({ScreenFailure::not_capturable, 8, "BadMatch (read window)"}, 7).text(),
            "SCK error: code=8 BadMatch (read window)");
}

TEST(IsOwnApp, MatchesTheAppsNamesOnly) {
  struct Case {
    std::string_view app;
    bool own;
  };
  // The name sonavox matches in any of these letter cases but only as the whole name: a leading
  // space or a trailing d breaks it. With more text after it, Velmora needs the capitalised
  // spelling and a space, so "Velmora Helper" matches while "velmora ai", "VELMORA AI" and
  // "VelmoraX" do not.
  for (auto [app, own] : {Case{"sonavox", true},
                          {"SONAVOX", true},
                          {"SoNaVoX", true},
                          {"velmora", true},
                          {"Velmora", true},
                          {"Velmora AI", true},
                          {"Velmora Helper", true},
                          {"velmora ai", false},
                          {"VELMORA AI", false},
                          {"Velmoras", false},
                          {"VelmoraX", false},
                          {"sonavoxd", false},
                          {" sonavox", false},
                          {"", false},
                          {"Firefox", false}})
    EXPECT_EQ(is_own_app(app), own) << '"' << app << '"';
}

TEST(CapturableWindows, AppliesTheListRulesInOrder) {
  // Thirteen entries go in. Windows 2, 3, 4, 6, 7, 8 and 9 each break one rule, and the limit of
  // 40 applies to width and height separately. Window 9 shows that a tab, an ideographic space and
  // a no-break space count as blank.
  const std::vector<WindowInfo> all = {
      {1, "Firefox", "Docs", 800, 600, true},        {2, "Firefox", "hidden", 800, 600, false},  // not on screen
      {3, "Tiny", "39 wide", 39, 600, true},                                                     // below 40
      {4, "Tiny", "39 high", 600, 39, true},         {5, "Edge", "exactly 40", 40, 40, true},
      {6, "Sonavox", "HUD", 400, 300, true},                                       // own window
      {7, "Velmora AI", "panel", 400, 300, true},    {8, "", "", 400, 300, true},  // nothing to show
      {9, " \t", "\u3000\u00a0", 400, 300, true},                                  // blank after trimming
      {10, "", "untitled app", 400, 300, true},                                    // title only
      {11, "Terminal", "", 400, 300, true},                                        // app only
      {12, "  Spaced  ", " Title ", 400, 300, true},                               // kept untrimmed
      {1, "Firefox", "Docs", 800, 600, true},  // listed twice by the server: kept twice
  };
  // Survivors keep their input order, with no sorting by id and no merging of duplicates. Trimming
  // serves just the blank test, which is why window 12 keeps its spaces.
  const std::vector<CaptureWindow> want = {{1, "Firefox", "Docs"},        {5, "Edge", "exactly 40"},
                                           {10, "", "untitled app"},      {11, "Terminal", ""},
                                           {12, "  Spaced  ", " Title "}, {1, "Firefox", "Docs"}};
  EXPECT_EQ(capturable_windows(all), want);
}

TEST(CaptureWindowJson, KeepsTheKeyOrder) {
  // The dumped string is compared because comparing parsed objects could hide a change in key
  // order. Angle brackets need no escape in JSON, so the title goes through as it is.
  EXPECT_EQ(to_json({7, "App", "Title <b>"}).dump(), R"({"window_id":7,"app":"App","title":"Title <b>"})");
}

TEST(ListWindows, FiltersTheSourcesListAndPassesFailuresOn) {
  // Window 5 is on screen but 10 by 10, under the 40 minimum, so it is the one that must be
  // dropped.
  auto screen = std::make_shared<FakeScreen>(
      ScreenScript{{{5, "Own", "", 10, 10, true}, {6, "Editor", "a.txt", 640, 480, true}}});
  auto listed = list_windows(screen);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<CaptureWindow>{{6, "Editor", "a.txt"}}));

  // The new script goes into the same shared screen, so the next list call sees a failure where
  // the previous one succeeded. The quotes around the display name must reach the text unchanged.
  screen->set_script(
      {.windows_error = ScreenError{ScreenFailure::server, 0, "cannot connect to the X display \":9\""}});
  auto failed = list_windows(screen);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "SCK error: code=0 cannot connect to the X display \":9\"");
}

TEST(CaptureWindow, FindsAnyWindowOfTheWholeListAndEncodesIt) {
  // Window 3 is small and off screen: the list leaves it out, a capture still finds it.
  auto screen = std::make_shared<FakeScreen>(
      ScreenScript{.windows = {{3, "Tool", "palette", 20, 10, false}}, .images = {{3, solid(20, 10, 200, 10, 30)}}});
  auto png = capture_window(screen, 3);
  ASSERT_TRUE(png) << png.error().text();
  // The bytes are decoded again instead of being compared with a stored PNG, since compressed
  // output may differ between encoder settings while the pixels may not.
  auto image = platform_image::decode_png(*png);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 20);
  EXPECT_EQ(image->height, 10);
  EXPECT_EQ(image->pixels, solid(20, 10, 200, 10, 30).pixels);
}

TEST(CaptureWindow, AnUnknownOrVanishedWindowIsNotFound) {
  // No image is scripted for window 3, so it passes the lookup and then fails at the read. Window
  // 99 already fails at the lookup. Both must end in the same kind of error, with the requested
  // id.
  auto screen = std::make_shared<FakeScreen>(ScreenScript{.windows = {{3, "Tool", "palette", 200, 100, true}}});
  auto unknown = capture_window(screen, 99);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), VisionError::window_not_found(99));
  // Listed, then gone before its image was read.
  auto vanished = capture_window(screen, 3);
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error(), VisionError::window_not_found(3));
}

TEST(CaptureWindow, AnEmptyImageIsAnEncodeFailure) {
  // The scripted image has no pixels. Lookup and read both succeed, so the failure comes from the
  // encoding step.
  auto screen = std::make_shared<FakeScreen>(
      ScreenScript{.windows = {{3, "A", "B", 200, 100, true}}, .images = {{3, platform_image::RgbImage{}}}});
  auto png = capture_window(screen, 3);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().kind, VisionError::Kind::EncodeFailed);
  // Just the prefix is checked, which leaves the encoder free to word the reason.
  EXPECT_TRUE(png.error().text().starts_with("PNG encode failed: ")) << png.error().text();
}

TEST(CompletionWait, ALateCompletionTimesOutAndTheNextCallWorks) {
  auto screen = std::make_shared<FakeScreen>(ScreenScript{.windows = {{6, "Editor", "a.txt", 640, 480, true}},
                                                          .images = {{6, solid(4, 4, 1, 2, 3)}},
                                                          .windows_delay = 600ms});
  // The list takes 600 ms and the wait is bounded at 150 ms, so the call must give up first. The
  // 550 ms ceiling below sits under the job's own delay, which proves the caller did not wait for
  // the job, and leaves room for a slow machine.
  const Options quick{150ms};
  const auto started = std::chrono::steady_clock::now();
  auto late = list_windows(screen, quick);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), VisionError::timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 550ms) << "the wait must end at its bound";

  // The late job still finishes and writes into the slot nobody reads; later calls are untouched.
  screen->set_script({.windows = {{6, "Editor", "a.txt", 640, 480, true}}, .images = {{6, solid(4, 4, 1, 2, 3)}}});
  auto next = list_windows(screen, quick);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(next->size(), 1u);
  // Two list jobs have been started, the late one and the quick one. Waiting for both means the
  // capture below runs after the late result was delivered, and so shows that it did no harm.
  ASSERT_TRUE(screen->wait_finished(2, 5s));
  auto png = capture_window(screen, 6, quick);
  EXPECT_TRUE(png) << png.error().text();
}

TEST(CompletionWait, EachOfTheCapturesTwoWaitsIsBounded) {
  // Only the image read is slow here. The list answers in time, so the timeout can come from
  // nothing but the second wait.
  auto screen = std::make_shared<FakeScreen>(ScreenScript{.windows = {{6, "Editor", "a.txt", 640, 480, true}},
                                                          .images = {{6, solid(4, 4, 1, 2, 3)}},
                                                          .capture_delay = 600ms});
  auto png = capture_window(screen, 6, Options{150ms});
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error(), VisionError::timeout());
  // The list and the late image read count as two jobs; the test stays until both have ended.
  EXPECT_TRUE(screen->wait_finished(2, 5s));
}

TEST(CompletionSlot, KeepsTheLastDeliveryAndEmptiesOnTake) {
  CompletionSlot<int> slot;
  // The deadline has already been reached, so an empty slot must answer at once with nothing.
  EXPECT_FALSE(slot.take_until(std::chrono::steady_clock::now()));
  slot.deliver(1);
  slot.deliver(2);
  // The second delivery replaced the first instead of queueing behind it, and a value that is
  // ready is handed over even at an expired deadline.
  EXPECT_EQ(slot.take_until(std::chrono::steady_clock::now()), 2);
  // Taking the 2 emptied the slot, so this call waits out its 10 ms and returns nothing.
  EXPECT_FALSE(slot.take_until(std::chrono::steady_clock::now() + 10ms));
}

}  // namespace
}  // namespace vision_capture
