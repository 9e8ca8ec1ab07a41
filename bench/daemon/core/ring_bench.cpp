// AudioRing against boost::lockfree::spsc_queue, per operation, in the same run. Each benchmark
// times a batch of 1024 operations of one kind (manual time), so pushes and pops are measured
// apart.
#include <benchmark/benchmark.h>

#include <boost/lockfree/spsc_queue.hpp>

#include <chrono>

#include "quern_core/audio_ring.hpp"
#include "quern_core/pcm_frame.hpp"

namespace {

// Equals 32 batches of kBatch, so a benchmark that empties its ring between batches stays far from
// full. It must stay a compile-time constant because Spsc takes it as a template argument.
constexpr std::size_t kCap = 32768;
constexpr int kBatch = 1024;
using Clock = std::chrono::steady_clock;

// Reads the clock once on each side of the whole batch, so the cost of the two reads is spread
// over 1024 operations instead of being added to each one.
template <class F>
double timed(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_AudioRing_PushOverwrite(benchmark::State& state) {
  quern::SampleRing ring(kCap);
  float out[kBatch];
  for (auto _ : state) {
    state.SetIterationTime(timed([&] {
      for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(ring.push_overwrite(static_cast<float>(i)));
    }));
    // Drains outside the timed section so that the next batch starts with room. Without this the
    // ring would fill after 32 batches and the pushes would measure the discard path, which
    // BM_AudioRing_PushOverwriteFull covers.
    ring.pop_many(out, kBatch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// Manual time makes the library use the value given to SetIterationTime; otherwise the untimed
// drain would count too.
BENCHMARK(BM_AudioRing_PushOverwrite)->UseManualTime();

void BM_AudioRing_Pop(benchmark::State& state) {
  quern::SampleRing ring(kCap);
  for (auto _ : state) {
    // Refills before the clock starts, so the timed pops have 1024 samples to take and don't
    // measure an empty ring.
    for (int i = 0; i < kBatch; ++i) ring.push_overwrite(static_cast<float>(i));
    state.SetIterationTime(timed([&] {
      for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(ring.pop());
    }));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AudioRing_Pop)->UseManualTime();

// The mixer's drain: one claim per batch.
void BM_AudioRing_PopMany(benchmark::State& state) {
  quern::SampleRing ring(kCap);
  float out[kBatch];
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) ring.push_overwrite(static_cast<float>(i));
    state.SetIterationTime(timed([&] { benchmark::DoNotOptimize(ring.pop_many(out, kBatch)); }));
  }
  // Counts samples, not calls, which keeps the items rate comparable with BM_AudioRing_Pop.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AudioRing_PopMany)->UseManualTime();

// A full ring: every push discards the oldest sample first.
void BM_AudioRing_PushOverwriteFull(benchmark::State& state) {
  quern::SampleRing ring(kCap);
  // Filled once and never drained, so the ring is still full in later iterations.
  for (std::size_t i = 0; i < kCap; ++i) ring.push_overwrite(0.0f);
  for (auto _ : state) {
    state.SetIterationTime(timed([&] {
      for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(ring.push_overwrite(static_cast<float>(i)));
    }));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AudioRing_PushOverwriteFull)->UseManualTime();

using Spsc = boost::lockfree::spsc_queue<float, boost::lockfree::capacity<kCap>>;

void BM_SpscQueue_Push(benchmark::State& state) {
  // The fixed-capacity queue holds its 32768 floats (128 KiB) inside the object, so it goes on the
  // heap.
  auto q = std::make_unique<Spsc>();
  float out[kBatch];
  for (auto _ : state) {
    state.SetIterationTime(timed([&] {
      for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(q->push(static_cast<float>(i)));
    }));
    // A full spsc_queue refuses a push, so without this drain later batches would time failed
    // pushes.
    q->pop(out, kBatch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpscQueue_Push)->UseManualTime();

void BM_SpscQueue_Pop(benchmark::State& state) {
  auto q = std::make_unique<Spsc>();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) q->push(static_cast<float>(i));
    state.SetIterationTime(timed([&] {
      float v;
      for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(q->pop(v));
    }));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SpscQueue_Pop)->UseManualTime();

// The send ring: frames with shared byte buffers.
void BM_FrameRing_PushPop(benchmark::State& state) {
  quern::FrameRing ring(512);
  // Allocated once before the loop, which keeps building the 3840 bytes out of the measurement.
  const quern::SharedBytes bytes(std::vector<std::uint8_t>(3840));
  std::uint64_t seq = 0;
  for (auto _ : state) {
    ring.push({bytes, seq++, 0});
    auto f = ring.pop();
    benchmark::DoNotOptimize(f);
  }
}
// Uses the library's own timer: one iteration is a single push and pop pair, not a batch of 1024.
BENCHMARK(BM_FrameRing_PushPop);

}  // namespace

BENCHMARK_MAIN();
