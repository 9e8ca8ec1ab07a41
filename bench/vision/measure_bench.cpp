// The viewing-distance measurement per camera frame, on the real face photo placed on a 1280x720
// frame (the same fixture as the tests):
//   BM_DecodeMjpeg       one 1280x720 MJPEG frame to RGB
//   BM_MeasureIpd        velmora_measure_ipd_px on the decoded frame (face, eyes, pupil distance)
//   BM_MeasureFrame      both, as the command does for its measured frame
//   BM_MeasureCommand    the whole measurement through the scripted camera (four frames taken)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "native_testing/face_photo.hpp"
#include "platform_camera/decode.hpp"
#include "platform_camera/fake_camera.hpp"
#include "velmora_native/measure_ipd.h"
#include "viewing_distance/viewing_distance.hpp"

namespace {

namespace fixture = native_testing;
using platform_camera::Frame;

const Frame& frame() {
  static const Frame f = [] {
    auto photo = fixture::face_photo(fixture::fixture_cache(SONAVOX_BUILD_DIR));
    if (!photo) {
      std::fprintf(stderr, "measure_bench: %s\n", photo.error().c_str());
      std::exit(1);
    }
    return platform_camera::fake::mjpeg_frame(fixture::camera_frame(*photo, 1.25));
  }();
  return f;
}

void BM_DecodeMjpeg(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform_camera::decode_frame(frame()));
}

void BM_MeasureIpd(benchmark::State& state) {
  const auto rgb = platform_camera::decode_frame(frame());
  double ipd = 0;
  for (auto _ : state) {
    if (velmora_measure_ipd_px(rgb->pixels.data(), rgb->width, rgb->height, &ipd) != 0)
      return state.SkipWithError("no measurement");
  }
  state.counters["ipd_px"] = ipd;
}

void BM_MeasureFrame(benchmark::State& state) {
  double ipd = 0;
  for (auto _ : state) {
    const auto rgb = platform_camera::decode_frame(frame());
    if (!rgb || velmora_measure_ipd_px(rgb->pixels.data(), rgb->width, rgb->height, &ipd) != 0)
      return state.SkipWithError("no measurement");
  }
}

void BM_MeasureCommand(benchmark::State& state) {
  platform_camera::fake::FakeCameraHost cameras(
      {{{platform_camera::PixelFormat::mjpeg, 1280, 720, {30, 1}}}, {}, {}, {{frame()}}});
  const viewing_distance::EnvLookup env = [](const char*) -> const char* { return nullptr; };
  double cm = 0;
  for (auto _ : state) {
    auto d = viewing_distance::measure(cameras, env);
    if (!d) return state.SkipWithError(d.error().c_str());
    cm = *d;
  }
  state.counters["distance_cm"] = cm;
}

BENCHMARK(BM_DecodeMjpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureIpd)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasureCommand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
