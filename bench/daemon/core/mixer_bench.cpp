// The mixer's cost per 20 ms frame: draining 2 × 960 samples, the frame decision, the float to
// s16 conversion and the sums of squares.
#include <benchmark/benchmark.h>

#include "hud_audio/mixer.hpp"
#include "hud_log/log.hpp"

namespace {

void BM_MixerTickPerFrame(benchmark::State& state) {
  hud_log::init(*hud_log::parse_filter("off"), hud_log::Color::off);  // the 2 s report is not what is measured
  auto mic = std::make_shared<quern::SampleRing>(hud_audio::kSampleRingCapacity);
  auto sys = std::make_shared<quern::SampleRing>(hud_audio::kSampleRingCapacity);
  auto [ev_tx, ev_rx] = quern::make_channel<hud_ipc::Event>(256);
  auto [pcm_tx, pcm_rx] = quern::make_channel<quern::PcmFrame>(200);
  hud_audio::MixerInputs in{hud_audio::AudioConfig{std::nullopt, 48000, 20, 200, hud_audio::CaptureMode::StereoMicSck},
                            mic,
                            sys,
                            std::make_shared<hud_audio::CaptureStats>(),
                            pcm_tx,
                            ev_tx,
                            std::make_shared<std::atomic<bool>>(false),
                            std::make_shared<std::atomic<bool>>(false),
                            std::make_shared<std::atomic<bool>>(false)};
  auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(1));
  hud_audio::MixerCore core(std::move(in), now);
  float phase = 0.0f;
  for (auto _ : state) {
    for (int i = 0; i < 960; ++i) {
      mic->push_overwrite(0.3f * phase);
      sys->push_overwrite(-0.2f * phase);
      phase = phase > 1.0f ? -1.0f : phase + 0.001f;
    }
    now += std::chrono::milliseconds(20);
    // Timed by hand: the capture side's pushes above are not the mixer's cost, and pausing the
    // benchmark's own timer costs more than the tick.
    const auto t0 = std::chrono::steady_clock::now();
    auto t = core.tick(now, 0);
    benchmark::DoNotOptimize(t.frame);
    core.frame_sent();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    while (ev_rx.try_receive()) {
    }
  }
}
BENCHMARK(BM_MixerTickPerFrame)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
