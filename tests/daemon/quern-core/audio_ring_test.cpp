#include "quern_core/audio_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quern_core/pcm_frame.hpp"

namespace {

using quern::AudioRing;
using quern::PushLoss;

std::vector<int> drain(AudioRing<int>& r) {
  std::vector<int> out;
  while (auto v = r.pop()) out.push_back(*v);
  return out;
}

TEST(AudioRing, OverwriteKeepsNewestInOrderAndReportsEachLoss) {
  AudioRing<int> r(4);
  int losses = 0;
  for (int i = 1; i <= 6; ++i) losses += r.push_overwrite(i) == PushLoss::lost;
  EXPECT_EQ(losses, 2);
  EXPECT_EQ(drain(r), (std::vector<int>{3, 4, 5, 6}));
}

TEST(AudioRing, PushOnFullRingReturnsTheElementUntouched) {
  AudioRing<int> r(2);
  EXPECT_FALSE(r.push(1));
  EXPECT_FALSE(r.push(2));
  auto back = r.push(3);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, 3);
  EXPECT_EQ(r.len(), 2u);
  EXPECT_EQ(drain(r), (std::vector<int>{1, 2}));
}

TEST(AudioRing, PopOnEmptyRingLeavesIndicesAlone) {
  AudioRing<int> r(8);
  r.push(7);
  r.pop();
  const auto rd = r.read_index(), wr = r.write_index();
  EXPECT_FALSE(r.pop());
  EXPECT_EQ(r.read_index(), rd);
  EXPECT_EQ(r.write_index(), wr);
}

TEST(AudioRing, CapacityRoundsUpToPowerOfTwo) {
  EXPECT_EQ(AudioRing<float>(32768).capacity(), 32768u);
  EXPECT_EQ(AudioRing<float>(500).capacity(), 512u);
  EXPECT_EQ(AudioRing<float>(0).capacity(), 1u);
}

quern::PcmFrame frame(std::uint64_t seq) {
  return {quern::SharedBytes(std::vector<std::uint8_t>(16, static_cast<std::uint8_t>(seq))), seq, 1000 + static_cast<std::int64_t>(seq)};
}

TEST(AudioRing, FramesMoveOwnershipOnlyOnAClaimAndTheRingFreesWhatItHolds) {
  quern::SharedBytes watched(std::vector<std::uint8_t>{1, 2, 3});
  {
    quern::FrameRing r(2);
    EXPECT_FALSE(r.push({watched, 0, 0}));
    EXPECT_EQ(watched.use_count(), 2);
    EXPECT_FALSE(r.push(frame(1)));
    // A full ring hands the new frame back: no reference is taken or lost.
    auto back = r.push({watched, 2, 0});
    ASSERT_TRUE(back);
    EXPECT_EQ(watched.use_count(), 3);
    back.reset();
    EXPECT_EQ(watched.use_count(), 2);
    // Overwrite discards the oldest (the watched one) and releases it exactly once.
    EXPECT_EQ(r.push_overwrite(frame(3)), PushLoss::lost);
    EXPECT_EQ(watched.use_count(), 1);
    r.push_overwrite({watched, 4, 0});
    EXPECT_EQ(watched.use_count(), 2);
  }
  // The ring's destructor released the frame still inside.
  EXPECT_EQ(watched.use_count(), 1);
}

TEST(AudioRing, FrameFieldsSurviveTheRing) {
  quern::FrameRing r(4);
  r.push(frame(9));
  auto f = r.pop();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seq, 9u);
  EXPECT_EQ(f->captured_at, 1009);
  ASSERT_EQ(f->bytes.size(), 16u);
  EXPECT_EQ(f->bytes.data()[0], 9);
}

// One writer overwriting, two takers racing it and each other (one by batches): every value is taken exactly once,
// by a reader or by the writer's discard, and each taker sees increasing values.
TEST(AudioRing, RacingTakersConserveEveryEntry) {
  constexpr std::uint64_t kItems = 200'000;
  AudioRing<std::uint64_t> r(64);
  std::atomic<bool> done{false};
  std::vector<std::uint64_t> lost_by_writer;
  std::vector<std::vector<std::uint64_t>> taken(2);

  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t)
    readers.emplace_back([&, t] {
      std::uint64_t batch[7];
      for (;;) {
        // One taker claims one entry at a time, the other whole batches (as the mixer drains).
        std::size_t n = 0;
        if (t == 0) {
          if (auto v = r.pop()) batch[n++] = *v;
        } else {
          n = r.pop_many(batch, 7);
        }
        taken[t].insert(taken[t].end(), batch, batch + n);
        if (n == 0 && done.load(std::memory_order_acquire) && r.len() == 0) break;
      }
    });
  std::uint64_t losses = 0;
  for (std::uint64_t i = 0; i < kItems; ++i) losses += r.push_overwrite(i) == PushLoss::lost;
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();

  std::vector<int> seen(kItems, 0);
  std::uint64_t total = 0;
  for (const auto& v : taken) {
    for (std::size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
    for (auto x : v) ++seen[x];
    total += v.size();
  }
  for (auto c : seen) ASSERT_LE(c, 1);
  // Each reported loss is one entry the writer discarded (never the new one: one writer cannot be
  // outrun), so the readers got all the rest.
  EXPECT_EQ(total + losses, kItems);
}

}  // namespace
