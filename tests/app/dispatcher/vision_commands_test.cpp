// The screen-vision and camera commands through the catalogue, with scripted screen and camera
// layers registered with the shell as managed state.
#include <thread>

#include <gtest/gtest.h>

#include "dispatcher/dispatcher.hpp"
#include "invoke_probe.hpp"
#include "native_testing/face_photo.hpp"
#include "platform_camera/fake_camera.hpp"
#include "platform_image/png.hpp"
#include "platform_screen/fake_screen.hpp"
#include "shell/testing/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using base::Json;
using dispatcher_testing::InvokeProbe;

class VisionCommands : public ::testing::Test {
 protected:
  // The app is built on the temporary folder, so tmp has to stay declared before app: members are
  // initialised in declaration order and destroyed in reverse, which keeps the folder in place
  // until the fixture has dropped its app.
  VisionCommands() : app(std::make_shared<shell::testing::FakeApp>(tmp.path())) {}

  // The reply of an async command, which must come from another thread than the caller's.
  base::Result<Json> answer(std::string command, Json args = Json::object()) {
    InvokeProbe probe(handler, app, command, std::move(args));
    EXPECT_TRUE(probe.handled) << command;
    auto reply = probe.reply(std::chrono::seconds(30));
    EXPECT_TRUE(reply.has_value()) << command << " was not answered";
    EXPECT_NE(probe.answered_on(), std::this_thread::get_id()) << command << " ran on the calling thread";
    // A missing reply becomes an ordinary error result, so the calling test fails on its own
    // checks and never dereferences an empty optional.
    return reply.value_or(std::unexpected(std::string("no reply")));
  }

  test_support::TempDir tmp;
  std::shared_ptr<shell::testing::FakeApp> app;
  shell::InvokeHandler handler = dispatcher::make_dispatcher();
};

TEST_F(VisionCommands, ListAndCaptureAnswerJson) {
  // Three by two pixels at three bytes each gives the 18 values; all six pixels differ, so a
  // swapped row, column or colour channel would show.
  platform_image::RgbImage image{3, 2, {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9, 90, 90, 90, 200, 200, 200}};
  app->manage<platform_screen::ScreenSource>(
      std::make_shared<platform_screen::fake::FakeScreen>(platform_screen::fake::ScreenScript{
          .windows = {{41, "Editor", "a.txt", 640, 480, true}, {42, "Sonavox", "", 640, 480, true}},
          .images = {{41, image}}}));
  auto listed = answer("list_capture_windows");
  ASSERT_TRUE(listed) << listed.error();
  // Window 42 is scripted as well but must not be listed. It also has no scripted image, and
  // capturing it below gives the message that asks for another pick.
  EXPECT_EQ(listed->dump(), R"([{"window_id":41,"app":"Editor","title":"a.txt"}])");

  auto png = answer("capture_window_png", R"({"windowId":41})"_json);
  ASSERT_TRUE(png) << png.error();
  ASSERT_TRUE(png->is_array());
  // The PNG travels as a JSON array of byte values. PNG is lossless, so the decoded pixels can be
  // compared exactly.
  auto decoded = platform_image::decode_png(png->get<std::vector<std::uint8_t>>());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->pixels, image.pixels);

  EXPECT_EQ(answer("capture_window_png", R"({"windowId":42})"_json),
            std::unexpected(std::string("Window 42 not found \u2014 it was probably closed or moved to another Space. "
                                        "Re-pick a window.")));
  // Missing, negative, a string, and 4294967296, which is 2^32 and so one more than an unsigned
  // 32-bit id can hold. Only the start of the message is compared, as the rest may differ by case.
  for (auto bad : {R"({})", R"({"windowId":-1})", R"({"windowId":"41"})", R"({"windowId":4294967296})"}) {
    auto reply = answer("capture_window_png", Json::parse(bad));
    ASSERT_FALSE(reply) << bad;
    EXPECT_TRUE(reply.error().starts_with("invalid args `windowId` for command `capture_window_png`")) << reply.error();
  }
}

TEST_F(VisionCommands, MeasureTheViewingDistanceOffTheCallingThread) {
  auto photo = native_testing::face_photo(native_testing::fixture_cache(SONAVOX_TEST_BUILD_DIR));
  ASSERT_TRUE(photo) << photo.error();
  ::unsetenv("T3_WEBCAM_FOV_DEG");
  ::unsetenv("T3_IPD_MEAN_MM");
  // Both variables are unset first so that values from the surrounding shell cannot shift the
  // result. The script offers a single MJPEG mode of 1280 × 720 and one frame made from the photo.
  auto cameras = std::make_shared<platform_camera::fake::FakeCameraHost>(platform_camera::fake::CameraScript{
      {{platform_camera::PixelFormat::mjpeg, 1280, 720, {30, 1}}},
      {},
      {},
      {{platform_camera::fake::mjpeg_frame(native_testing::camera_frame(*photo, 1.25))}}});
  app->manage<platform_camera::CameraHost>(cameras);
  auto cm = answer("measure_viewing_distance_cm");
  ASSERT_TRUE(cm) << cm.error();
  ASSERT_TRUE(cm->is_number());
  // The distance is estimated from a picture, so the test accepts a range, with both ends
  // excluded, and not one exact figure.
  EXPECT_GT(cm->get<double>(), 105.0);
  EXPECT_LT(cm->get<double>(), 140.0);
  // The command must give back what it opened, or the camera would stay held after the reply.
  EXPECT_EQ(cameras->opened(), cameras->released());
}

}  // namespace
