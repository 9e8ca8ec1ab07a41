// Window list and capture against a real X server: a private Xvfb per test with windows of known
// colours, names and stacking.
#include "vision_capture/vision_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform_image/png.hpp"
#include "platform_screen/x11_screen.hpp"
#include "screen_testing/private_display.hpp"

namespace vision_capture {
namespace {

using namespace std::chrono_literals;
using platform_screen::ScreenResult;
using platform_screen::ScreenSource;
using platform_screen::WindowId;
using platform_screen::WindowInfo;
using screen_testing::PrivateDisplay;
using screen_testing::Rgb;
using screen_testing::WindowSpec;

// Red, green and blue have three different channel values, so a swapped channel order shows up in
// a pixel check. None is black, which is what an unreadable area gives.
constexpr Rgb kRed{220, 20, 30}, kGreen{10, 200, 40}, kBlue{20, 40, 230}, kGrey{128, 128, 128};

// The real X11 screen with a hook between the window list and the capture, to change the desktop
// in the middle of a call.
class HookedScreen final : public ScreenSource {
 public:
  // The hook may be empty, and the delay defaults to zero; together they leave a plain
  // pass-through that also counts lists.
  HookedScreen(std::string display, std::function<void()> after_list, std::chrono::milliseconds list_delay = {})
      : m_inner(platform_screen::make_x11_screen(std::move(display))),
        m_after_list(std::move(after_list)),
        m_delay(list_delay) {}
  // The order matters. The sleep comes before the real query, so it acts as a slow server. The
  // hook runs after the query but before the result is returned, so a window destroyed there is
  // still in the list the caller gets and is gone when its image is read.
  ScreenResult<std::vector<WindowInfo>> windows() override {
    std::this_thread::sleep_for(m_delay);
    auto out = m_inner->windows();
    if (m_after_list) m_after_list();
    // Counted last, so a caller that sees the new count knows the real query and the hook are
    // over.
    ++m_listed;
    return out;
  }
  // The image read is neither delayed nor hooked.
  ScreenResult<platform_image::RgbImage> capture(WindowId id) override { return m_inner->capture(id); }
  // Lists that have ended, late ones included.
  int listed() const { return m_listed.load(); }

 private:
  std::unique_ptr<ScreenSource> m_inner;
  std::function<void()> m_after_list;
  std::chrono::milliseconds m_delay;
  // Atomic because the test thread polls it while a list whose caller has timed out is still
  // running on another thread.
  std::atomic<int> m_listed{0};
};

// Each test gets its own fixture object and with it a fresh display, so windows and stacking never
// carry over.
class X11Vision : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
  // missing server.
  void SetUp() override { ASSERT_TRUE(display.ok()) << "private Xvfb did not start"; }
  ScreenPtr screen() const { return platform_screen::make_x11_screen(display.name()); }

  // Goes the whole way from window to PNG to pixels. It returns a value, so the fatal ASSERT
  // macros cannot be used here; a failure is recorded and an empty image comes back. Callers
  // therefore assert the size before they look at pixels.
  platform_image::RgbImage capture(std::uint32_t id) {
    auto png = capture_window(screen(), id);
    EXPECT_TRUE(png) << png.error().text();
    if (!png) return {};
    auto image = platform_image::decode_png(*png);
    EXPECT_TRUE(image) << image.error();
    return image ? *image : platform_image::RgbImage{};
  }

  // Reads three bytes through a raw pointer with no range check here, so x and y must lie inside
  // the image.
  static Rgb pixel(const platform_image::RgbImage& image, int x, int y) {
    const auto* p = image.at(x, y);
    return {p[0], p[1], p[2]};
  }

  PrivateDisplay display{1280, 1024};
};

TEST_F(X11Vision, ListsFrontMostFirstWithoutOwnSmallHiddenOrPopUpWindows) {
  const auto editor = display.create({10, 10, 300, 200, kRed, "Editor", "notes.txt"});
  display.create({20, 20, 300, 200, kGreen, "Sonavox", "HUD"});
  const auto viewer = display.create({30, 30, 300, 200, kBlue, "Viewer", "photo.png"});
  // One pixel short of the 40 minimum; the window named "forty" further down sits exactly on it
  // and must stay.
  display.create({40, 40, 39, 300, kGrey, "Tiny", "strip"});
  display.create({50, 50, 300, 200, kGrey, "Hidden", "unmapped", {}, false, false});
  display.create({60, 60, 300, 200, kGrey, "Menu", "popup", {}, true});
  display.create({70, 70, 300, 200, kGrey, {}, {}});
  const auto exact = display.create({80, 80, 40, 40, kGrey, "", "forty"});
  // A new X window starts on top of its siblings, so without this call the order would be "forty",
  // Viewer, Editor. Raising the oldest one proves the list follows stacking and not creation.
  display.raise(editor);

  auto listed = list_windows(screen());
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<CaptureWindow>{
                         {editor, "Editor", "notes.txt"}, {exact, "", "forty"}, {viewer, "Viewer", "photo.png"}}));
}

TEST_F(X11Vision, FollowsAWindowManagersStackingList) {
  const auto a = display.create({10, 10, 300, 200, kRed, "Alpha", "a"});
  const auto b = display.create({20, 20, 300, 200, kGreen, "Beta", "b"});
  // Created last and so on top, yet left out of the stacking list set below. It must be missing
  // from the result, which shows that the list is used in place of the server's own window order.
  display.create({30, 30, 300, 200, kBlue, "Unmanaged", "c"});
  display.set_stacking_list({b, a});  // bottom to top: a is front-most
  auto listed = list_windows(screen());
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<CaptureWindow>{{a, "Alpha", "a"}, {b, "Beta", "b"}}));
}

TEST_F(X11Vision, ReadsTitlesAsUtf8AndFallsBackToWmName) {
  // The three escaped bytes are an em dash in UTF-8. Markup and quotes must come through
  // untouched.
  const std::string hostile = "<img src=x onerror=alert(1)> \xe2\x80\x94 \"quoted\"";
  const auto w1 = display.create({10, 10, 100, 100, kRed, "Browser", hostile});
  // This window has no UTF-8 title, just a legacy name whose last byte is é in Latin-1. The result
  // must hold the same letter as the two UTF-8 bytes c3 a9.
  const auto w2 = display.create({10, 10, 100, 100, kRed, "Legacy", {}, "Caf\xe9"});
  auto listed = list_windows(screen());
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(*listed, (std::vector<CaptureWindow>{{w2, "Legacy", "Caf\xc3\xa9"}, {w1, "Browser", hostile}}));
}

TEST_F(X11Vision, CapturesTheWindowsPixels) {
  const auto w = display.create({100, 50, 320, 200, kRed, "Editor", "notes.txt"});
  // The green patch starts at (10, 20) and is 50 by 40, so it covers columns 10 to 59 and rows 20
  // to 59. Pixel (59, 59) is its last one and (60, 60) is red again.
  display.fill(w, 10, 20, 50, 40, kGreen);
  const auto image = capture(w);
  ASSERT_EQ(image.width, 320);
  ASSERT_EQ(image.height, 200);
  EXPECT_EQ(pixel(image, 0, 0), kRed);
  EXPECT_EQ(pixel(image, 319, 199), kRed);
  EXPECT_EQ(pixel(image, 10, 20), kGreen);
  EXPECT_EQ(pixel(image, 59, 59), kGreen);
  EXPECT_EQ(pixel(image, 60, 60), kRed);
}

TEST_F(X11Vision, APartOutsideTheScreenComesOutBlack) {
  // At x = -50 the image columns 0 to 49 lie off the screen and column 50 is screen column 0. The
  // two pixels checked are the ones on either side of that edge.
  const auto w = display.create({-50, 10, 200, 100, kBlue, "Editor", "left edge"});
  const auto image = capture(w);
  ASSERT_EQ(image.width, 200);
  ASSERT_EQ(image.height, 100);
  EXPECT_EQ(pixel(image, 49, 50), (Rgb{0, 0, 0}));
  EXPECT_EQ(pixel(image, 50, 50), kBlue);
}

// As under a compositing manager: the window's own pixmap holds all of it, the part outside the
// screen and the part under another window included.
TEST_F(X11Vision, ARedirectedWindowIsReadWholeFromItsOwnPixmap) {
  const auto w = display.create({-60, 100, 200, 150, kGreen, "Editor", "covered"});
  display.redirect(w);
  // Painted again after the redirect so that the window's own pixmap is green throughout,
  // including areas that were never visible.
  display.fill(w, 0, 0, 200, 150, kGreen);
  // Window column 0 is off screen at x = -60. The far corner (199, 149) falls on screen position
  // (139, 249), which this cover hides. The two pixels below thus test both kinds of hidden area.
  display.create({90, 90, 400, 400, kRed, "Cover", "on top"});
  const auto image = capture(w);
  ASSERT_EQ(image.width, 200);
  EXPECT_EQ(pixel(image, 0, 0), kGreen);
  EXPECT_EQ(pixel(image, 199, 149), kGreen);
}

TEST_F(X11Vision, AClosedWindowIsNotFound) {
  const auto w = display.create({10, 10, 200, 100, kBlue, "Editor", "doomed"});
  display.destroy(w);
  // This variant reports its error as plain text, so the full sentence is compared instead of a
  // VisionError.
  auto png = capture_window_png(screen(), w);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error(), "Window " + std::to_string(w) +
                             " not found \u2014 it was probably closed or moved to another Space. Re-pick a window.");
}

TEST_F(X11Vision, AWindowClosingMidCaptureIsNotFound) {
  // Declared before the hook, which captures it by reference. The id is filled in before
  // capture_window starts, so the hook destroys the right window.
  xcb_window_t w = 0;
  auto hooked = std::make_shared<HookedScreen>(display.name(), [&] { display.destroy(w); });
  w = display.create({10, 10, 200, 100, kBlue, "Editor", "closing"});
  auto png = capture_window(hooked, w);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error(), VisionError::window_not_found(w));
}

TEST_F(X11Vision, AnUnmappedWindowIsFoundButCannotBeRead) {
  const auto w = display.create({10, 10, 200, 100, kBlue, "Editor", "minimised"});
  display.unmap(w);
  // The lookup uses the unfiltered list, so the unmapped window is found. X then refuses to read
  // the image of a window that is not viewable, and that must surface as a framework error.
  auto png = capture_window(screen(), w);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().kind, VisionError::Kind::FrameworkError) << png.error().text();
  EXPECT_EQ(png.error().text().find("not found"), std::string::npos);
}

TEST_F(X11Vision, ALateServerGivesTheTimeoutAndTheNextCallWorks) {
  const auto w = display.create({10, 10, 200, 100, kBlue, "Editor", "slow"});
  // The list sleeps 800 ms against a bound of 200 ms, so the call times out while its job is still
  // asleep.
  auto slow = std::make_shared<HookedScreen>(display.name(), nullptr, 800ms);
  auto late = capture_window(slow, w, Options{200ms});
  ASSERT_FALSE(late);
  // The sentence is fixed: it says 5s although this call waited 200 ms.
  EXPECT_EQ(late.error().text(), "SCK didn't respond in 5s \u2014 permission prompt may be waiting for you.");
  const auto image = capture(w);
  EXPECT_EQ(image.width, 200);
  // and once the late job has finished against the live server
  for (auto deadline = std::chrono::steady_clock::now() + 30s; slow->listed() < 1;) {
    // Bounds the polling, so a list that never ends fails the test instead of hanging it.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the late list never ended";
    std::this_thread::sleep_for(10ms);
  }
  // The late job used its own connection to the same server, so a fresh capture must still work
  // after it. Waiting for it also keeps the display alive until its query is over.
  EXPECT_EQ(capture(w).height, 100);
}

TEST(X11VisionNoDisplay, AMissingDisplayIsAFrameworkError) {
  // Creating the screen does not report the problem; the failed connection shows up when the list
  // is asked for, with code 0. The display number is one where no server is expected.
  auto listed = list_windows(platform_screen::make_x11_screen(":99999"));
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().text().starts_with("SCK error: code=0 cannot connect to the X display \":99999\""))
      << listed.error().text();
}

}  // namespace
}  // namespace vision_capture
