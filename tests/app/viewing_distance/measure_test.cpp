// The measurement through the scripted camera: the real face photo as camera frames, each camera
// failure, a camera that stalls, and the release of the device on every path.
#include "viewing_distance/viewing_distance.hpp"

#include <gtest/gtest.h>

#include <future>

#include "native_testing/face_photo.hpp"
#include "platform_camera/fake_camera.hpp"

namespace viewing_distance {
namespace {

using namespace std::chrono_literals;
using platform_camera::CameraFormat;
using platform_camera::Frame;
using platform_camera::PixelFormat;
using platform_camera::fake::CameraScript;
using platform_camera::fake::FakeCameraHost;
using platform_camera::fake::FrameStep;
using platform_image::RgbImage;
namespace fixture = native_testing;

// Answers null for every name, so measurements use the default settings whatever the environment
// holds.
const EnvLookup no_settings = [](const char*) -> const char* { return nullptr; };
const CameraFormat kHd{PixelFormat::mjpeg, 1280, 720, {30, 1}};

// A camera with one format that opens and streams without error. Its single frame step serves all
// the requests of a measurement.
CameraScript showing(Frame frame) { return {{kHd}, {}, {}, {{frame}}}; }

// Releases and opens must match whatever happened.
void expect_released(const FakeCameraHost& host) { EXPECT_EQ(host.opened(), host.released()); }

// Goes through the command's own entry point, which is given no lookup function, so both variables
// are removed from the environment first to get the defaults.
TEST(Measure, TheRealFaceGivesAPlausibleDistanceThroughTheCommand) {
  const auto& photo = fixture::face_photo(fixture::fixture_cache(SONAVOX_TEST_BUILD_DIR));
  ASSERT_TRUE(photo) << photo.error();
  ::unsetenv("T3_WEBCAM_FOV_DEG");
  ::unsetenv("T3_IPD_MEAN_MM");
  // The photo's pupils land about 57 px apart on a 1280-pixel frame: some 120 cm.
  FakeCameraHost host(showing(platform_camera::fake::mjpeg_frame(fixture::camera_frame(*photo, 1.25))));
  auto d = measure_viewing_distance_cm(host);
  ASSERT_TRUE(d) << d.error();
  ASSERT_TRUE(d->is_number_float());
  // With the default settings d ≈ 6984 / px, so the range from 105 to 140 cm allows pupil
  // distances of roughly 50 to 66 px around the expected 57.
  EXPECT_GT(d->get<double>(), 105.0);
  EXPECT_LT(d->get<double>(), 140.0);
  // A measurement asks for four frames and judges the last one.
  EXPECT_EQ(host.frames_requested(), 4);
  expect_released(host);
}

TEST(Measure, FramesWithoutAMeasurableFaceAnswerTheirCodes) {
  const auto& photo = fixture::face_photo(fixture::fixture_cache(SONAVOX_TEST_BUILD_DIR));
  ASSERT_TRUE(photo) << photo.error();
  // YUYV packs two pixels into four bytes, hence half as many groups as pixels. With every byte at
  // 128 the picture is an even mid grey.
  const std::vector<std::uint8_t> grey_yuyv = [] {
    std::vector<std::uint8_t> v;
    for (int i = 0; i < 640 * 480 / 2; ++i) v.insert(v.end(), {128, 128, 128, 128});
    return v;
  }();
  struct Case {
    const char* name;
    Frame frame;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"grey frame", {grey_yuyv, 640, 480, PixelFormat::yuyv}, "no_face"},
      {"eyes blurred",
       platform_camera::fake::mjpeg_frame(fixture::camera_frame(fixture::with_eyes_blurred(*photo), 1.25)),
       "no_pupils"},
      {"face far away", platform_camera::fake::mjpeg_frame(fixture::camera_frame(*photo, 0.8)), "out_of_band:"},
  };
  for (const auto& c : cases) {
    FakeCameraHost host(showing(c.frame));
    auto d = measure(host, no_settings);
    ASSERT_FALSE(d) << c.name << " answered " << *d;
    // Compares the beginning only, because the out-of-band code goes on with the distance.
    EXPECT_TRUE(d.error().starts_with(c.error)) << c.name << ": " << d.error();
    expect_released(host);
  }
}

// Failures are scripted at each stage in turn: opening, choosing a format, starting the stream,
// fetching and decoding. The prefix of the error tells which stage it was.
TEST(Measure, EachCameraFailureAnswersItsPrefixAndReleasesTheCamera) {
  // A plain picture that decodes well but holds no face; a run that reaches detection therefore
  // ends in "no_face".
  const Frame good = platform_camera::fake::mjpeg_frame(RgbImage{64, 48, std::vector<std::uint8_t>(64 * 48 * 3, 90)});
  const CameraFormat small{PixelFormat::mjpeg, 64, 48, {30, 1}};
  Frame truncated = good;
  // Half of the compressed data is missing, so the frame arrives without a camera error and fails
  // only when it is decoded.
  truncated.bytes.resize(truncated.bytes.size() / 2);
  struct Case {
    const char* name;
    CameraScript script;
    std::string error;
  };
  // The errors of the first three frames are ignored: three failures followed by a good frame get
  // as far as face detection, while an error on the fourth ends the measurement.
  const std::vector<Case> cases = {
      {"no camera", {{small}, "no camera at index 0", {}, {}}, "camera_open_fail:no camera at index 0"},
      {"nothing decodable", {{}, {}, {}, {{good}}}, "camera_open_fail:the camera offers no format we can decode"},
      {"stream refused",
       {{small}, {}, "VIDIOC_STREAMON: Device or resource busy", {{good}}},
       "stream_open_fail:VIDIOC_STREAMON: Device or resource busy"},
      {"fourth frame fails",
       {{small}, {}, {}, {{good}, {good}, {good}, {{}, "the device stopped streaming"}}},
       "frame_fail:the device stopped streaming"},
      {"fourth frame undecodable", {{small}, {}, {}, {{good}, {good}, {good}, {truncated}}}, "decode_fail:"},
      {"three failures then a frame without a face",
       {{small}, {}, {}, {{{}, "e1"}, {{}, "e2"}, {{}, "e3"}, {good}}},
       "no_face"},
  };
  for (const auto& c : cases) {
    FakeCameraHost host(c.script);
    auto d = measure(host, no_settings, Options{100ms});
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(d.error().starts_with(c.error)) << c.name << ": " << d.error();
    expect_released(host);
  }
}

// The bound applies to each frame request, and a timeout on an early frame does not stop the later
// ones.
TEST(Measure, ACameraThatNeverDeliversIsCutAtItsBound) {
  FakeCameraHost host({{kHd}, {}, {}, {FrameStep{{}, {}, true}}});
  const auto started = std::chrono::steady_clock::now();
  auto d = measure(host, no_settings, Options{120ms});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "frame_fail:no frame within 120 ms");
  // Four waits of 120 ms make 480 ms; the further 1500 ms is slack for a busy machine.
  EXPECT_LT(took, 4 * 120ms + 1500ms);
  EXPECT_EQ(host.frames_requested(), 4);
  expect_released(host);
}

TEST(Measure, ASecondMeasurementDoesNotQueueBehindTheCamera) {
  FakeCameraHost stalled({{kHd}, {}, {}, {FrameStep{{}, {}, true}}});
  // Needs a real thread, as a deferred call would not start before get(). The future is declared
  // after the host it refers to, so on an early return its destructor waits for the thread while
  // the host still exists.
  auto first = std::async(std::launch::async, [&] { return measure(stalled, no_settings, Options{250ms}); });
  // Wait until the first one holds the camera.
  for (int i = 0; i < 200 && stalled.opened() == 0; ++i) std::this_thread::sleep_for(5ms);
  // Polled for about a second at most. Without this check the second measurement could come first
  // and take the camera itself.
  ASSERT_EQ(stalled.opened(), 1);
  FakeCameraHost other({{kHd}, {}, {}, {FrameStep{{}, {}, true}}});
  // The first measurement stalls for up to four waits of 250 ms, so the two overlap. A different
  // host is used to show that the exclusion spans the whole process and not one host.
  auto second = measure(other, no_settings, Options{250ms});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "camera_open_fail:the camera is in use by another measurement");
  // The refusal comes before the device is touched.
  EXPECT_EQ(other.opened(), 0);
  EXPECT_FALSE(first.get());
}

TEST(Measure, OpensTheFastestDecodableFormat) {
  // Frame rate decides first: the larger YUYV format loses with 5 frames a second. Of the two that
  // reach 30, the one with the larger picture is taken. The frame error ends the run early, since
  // only the choice matters here.
  FakeCameraHost host({{{PixelFormat::yuyv, 1920, 1080, {5, 1}},
                        {PixelFormat::mjpeg, 1280, 720, {30, 1}},
                        {PixelFormat::nv12, 640, 480, {30, 1}}},
                       {},
                       {},
                       {FrameStep{{}, "stop here"}}});
  (void)measure(host, no_settings, Options{10ms});
  ASSERT_TRUE(host.chosen());
  EXPECT_EQ(host.chosen()->pixel_format, PixelFormat::mjpeg);
  EXPECT_EQ(host.chosen()->width, 1280);
}

}  // namespace
}  // namespace viewing_distance
