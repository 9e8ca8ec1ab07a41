/*
 * Keeps one system-audio capture stream alive and feeds its samples to the mixer's ring.
 * sck_supervisor starts a stream with build_and_start, polls the Death flag that the stream's
 * error callback sets, and after a death stops the stream, waits and builds another until the stop
 * flag is seen. Meanwhile SckBufferHandler::on_buffer takes channel 0 from each readable buffer,
 * pushes it into the ring and wakes the mixer. Slot turns the asynchronous start and stop into
 * waits with a time limit. The callback counters are shared by the whole process, and status_check
 * drains them between polls.
 */
#include "hud_audio/sck.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "hud_log/log.hpp"

namespace hud_audio {

namespace audio = platform_audio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto T = hud_log::target::sck;

// Hands one result from a completion callback to a waiting thread. Both sides hold it by
// shared_ptr, so a callback that fires after the waiter has left still finds valid memory.
template <class V>
struct Slot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<V> value;
  bool abandoned = false;
};

template <class V>
std::optional<V> wait_slot(Slot<V>& s, std::chrono::milliseconds limit) {
  std::unique_lock lk(s.m);
  // The predicate covers a completion that fired before the wait began, as well as spurious
  // wake-ups.
  s.cv.wait_for(lk, limit, [&] { return s.value.has_value(); });
  if (!s.value) {
    // Set under the same mutex the callback takes: either its value is already here, or it sees
    // this flag and cleans up the result itself.
    s.abandoned = true;
    return std::nullopt;
  }
  return std::move(s.value);
}

// A failed exchange reloads cur, so the loop ends once v is stored or a larger value is there:
// with 5 stored and v = 9, a rival write of 12 ends it at 12.
void atomic_max(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  auto cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Written by the stream's error callback on the capture thread. The supervisor announces the death
// itself: sent from the callback, it could reach the session before the stream's "sck_ready".
struct Death {
  std::atomic<bool> died{false};
  std::atomic<std::int64_t> code{0};
};

// Each attempt has its own Death, so a late error from an old stream cannot mark its successor as
// dead.
struct Attempt {
  std::shared_ptr<Death> death = std::make_shared<Death>();
  std::unique_ptr<platform_audio::SystemAudioStream> stream;
};

std::expected<Attempt, AudioError> build_and_start(const SckInputs& in) {
  Attempt a;
  auto handler = std::make_shared<SckBufferHandler>(in.ring, in.stats);
  auto death = a.death;
  auto slot = std::make_shared<Slot<platform_audio::SystemAudioStartResult>>();
  in.capture->start(
      platform_audio::SystemAudioRequest{in.sample_rate, 1},
      [handler](const platform_audio::SystemAudioBuffer& b) { handler->on_buffer(b); },
      [death](std::int64_t code) {
        hud_log::warn(T, "SCK stream stopped with error → will restart", {{"code", code}});
        // The code goes in before the release store of died; the supervisor's acquire load of died
        // then guarantees that it reads this code.
        death->code.store(code, std::memory_order_relaxed);
        death->died.store(true, std::memory_order_release);
      },
      [slot](platform_audio::SystemAudioStartResult r) {
        std::unique_lock lk(slot->m);
        if (slot->abandoned) {
          // Nobody waits any more: stop and release a stream that started too late.
          lk.unlock();
          if (r) (*r)->stop([] {});
          return;
        }
        slot->value = std::move(r);
        slot->cv.notify_all();
      });
  auto r = wait_slot(*slot, in.timings.start_limit);
  if (!r) return std::unexpected(AudioError::sck("startCapture completion never fired (5s)"));
  // Two layers: r is empty when the wait timed out, while *r holds either the stream or the
  // system's own error.
  if (!*r) return std::unexpected(audio_error_from_system(r->error()));
  a.stream = std::move(**r);
  return a;
}

// The wait result is ignored, so after the limit the caller goes on even if the stop never
// completed. The stream object stays with the caller, which releases it afterwards.
void stop_stream(platform_audio::SystemAudioStream& stream, std::chrono::milliseconds limit) {
  auto slot = std::make_shared<Slot<bool>>();
  stream.stop([slot] {
    std::lock_guard lk(slot->m);
    slot->value = true;
    slot->cv.notify_all();
  });
  (void)wait_slot(*slot, limit);
}

// Sleeps out `d` in short steps; false when the stop flag was seen.
bool backoff_wait(const SckInputs& in, std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (in.stop->load(std::memory_order_relaxed)) return false;
    // Sleeping for the shorter of one step and the time left notices a stop within about a step
    // and does not add a full step past the deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(in.timings.backoff_step, until - Clock::now()));
  }
  return !in.stop->load(std::memory_order_relaxed);
}

void status_check() {
  auto& s = sck_callback_stats();
  // Exchanging with 0 makes each report cover only the time since the last one. hits is merely
  // loaded and keeps growing, and bytes is the length of the latest non-empty buffer, not a sum.
  const auto sum = s.cb_sum_us.exchange(0, std::memory_order_relaxed);
  const auto count = s.cb_count.exchange(0, std::memory_order_relaxed);
  const auto max = s.cb_max_us.exchange(0, std::memory_order_relaxed);
  const auto slow = s.slow.exchange(0, std::memory_order_relaxed);
  const auto no_data = s.no_data_buffer.exchange(0, std::memory_order_relaxed);
  const auto zero = s.zero_length.exchange(0, std::memory_order_relaxed);
  const auto copy = s.copy_errors.exchange(0, std::memory_order_relaxed);
  if (count == 0 && no_data == 0 && zero == 0 && copy == 0) return;
  hud_log::info(T, "sck process_audio 2s status",
                {{"hits", s.hits.load(std::memory_order_relaxed)},
                 {"bytes", s.bytes.load(std::memory_order_relaxed)},
                 {"cb_avg_us", count ? sum / count : 0},
                 {"cb_max_us", max},
                 {"cb_slow_15ms", slow}});
  if (no_data || zero || copy)
    hud_log::warn(T, "sck delivered buffers we could not read",
                  {{"no_data_buffer", no_data}, {"zero_length", zero}, {"copy_errors", copy}});
}

double seconds(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }

}  // namespace

std::shared_ptr<SckFormatCache> process_format_cache() {
  static const auto cache = std::make_shared<SckFormatCache>();
  return cache;
}

SckCallbackStats& sck_callback_stats() {
  static SckCallbackStats s;
  return s;
}

AudioError audio_error_from_system(const platform_audio::SystemAudioError& e) {
  if (e.kind == platform_audio::SystemAudioError::Kind::permission_denied) return AudioError::screen_recording_denied();
  return AudioError::sck("code=" + std::to_string(e.code) + " " + e.description);
}

// Doubles up to 30 s: 8000 gives 16000, and 16000 gives 30000 rather than 32000. The supervisor's
// own growth is capped by timings.max_backoff instead.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds d) {
  return std::min(d * 2, std::chrono::milliseconds(30000));
}

void SckBufferHandler::on_buffer(const platform_audio::SystemAudioBuffer& b) {
  auto& st = sck_callback_stats();
  const auto t0 = Clock::now();
  st.hits.fetch_add(1, std::memory_order_relaxed);
  if (!b.data) {
    st.no_data_buffer.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (b.length == 0) {
    st.zero_length.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  st.bytes.store(b.length, std::memory_order_relaxed);
  if (b.length % 4 != 0) return;

  // A per-thread scratch buffer keeps the samples aligned; it grows to the largest buffer seen.
  thread_local std::vector<float> scratch(2048);
  const std::size_t n = b.length / 4;
  // Up to 2048 samples (8192 bytes) need no allocation on the capture thread. Values past n may be
  // left over from a larger buffer, so the loop below must stay under n.
  if (scratch.size() < n) scratch.resize(n);
  std::memcpy(scratch.data(), b.data, b.length);

  std::uint16_t channels = 1;
  bool interleaved = false;
  // The format is packed in one word so that its parts are read and written together: bit 31 marks
  // it as filled, bit 16 means interleaved, the low 16 bits are the channel count. Interleaved
  // stereo is 0x80010002. Once filled, later buffers' formats are not consulted.
  if (const auto cached = cache_->packed.load(std::memory_order_acquire); cached & 0x8000'0000u) {
    channels = static_cast<std::uint16_t>(cached & 0xffff);
    interleaved = (cached & 0x1'0000u) != 0;
  } else if (!b.format) {
    // The cache stays unfilled here, so the next buffer that carries a format can still set it.
    hud_log::warn(T, "sck: no format description — assuming mono planar (S4 unverified)");
  } else {
    // A reported count of 0 becomes 1, because the frame count is found by dividing by it.
    channels = std::max<std::uint16_t>(b.format->channels, 1);
    interleaved = b.format->interleaved;
    hud_log::info(T, "sck delivered audio format (read, not assumed — S4)",
                  {{"channels", channels},
                   {"interleaved", interleaved},
                   {"sample_rate", b.format->sample_rate},
                   {"bits", b.format->bits},
                   {"requested_channels", 1}});
    if (b.format->channels >= 2)
      hud_log::warn(T, "sck ignored setChannelCount(1) — taking channel 0 only", {{"channels", b.format->channels}});
    cache_->packed.store(0x8000'0000u | (interleaved ? 0x1'0000u : 0u) | channels, std::memory_order_release);
  }

  std::size_t frames = 0;
  // With n = 960 and two channels there are 480 frames: interleaved data is read at 0, 2, 4 and so
  // on, planar data at 0 to 479, the first channel's block. More channels than samples gives no
  // frames, yet the mixer is still woken with 0.
  if (channels <= n) {
    frames = n / channels;
    for (std::size_t i = 0; i < frames; ++i) {
      const float v = interleaved ? scratch[i * channels] : scratch[i];
      if (ring_->push_overwrite(v) == quern::PushLoss::lost)
        stats_->sys_ring_drops.fetch_add(1, std::memory_order_relaxed);
    }
  }
  wake_mixer(*stats_, CaptureSide::sys, frames);

  const auto us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
  st.cb_sum_us.fetch_add(us, std::memory_order_relaxed);
  st.cb_count.fetch_add(1, std::memory_order_relaxed);
  atomic_max(st.cb_max_us, us);
  if (us > 15000) st.slow.fetch_add(1, std::memory_order_relaxed);
}

// A failed first start is final and is reported through the setup promise; once a stream has run,
// failures are retried until stop.
void sck_supervisor(SckInputs in) {
  if (in.stop->load(std::memory_order_relaxed)) {
    hud_log::info(T, "sck supervisor exiting");
    return;
  }
  auto backoff = in.timings.first_backoff;
  // Called after each wait, so a death waits first_backoff and failed rebuilds then wait twice
  // that, four times that, up to the cap.
  auto grow = [&] { backoff = std::min(backoff * 2, in.timings.max_backoff); };
  bool first = true;
  std::optional<std::promise<SetupResult>> setup(std::move(in.setup));

  for (;;) {
    auto attempt = build_and_start(in);
    if (!attempt) {
      if (first) {
        setup->set_value(std::unexpected(attempt.error()));
        return;
      }
      hud_log::error(T, "SCK rebuild failed; will keep trying", {hud_log::Field::raw("e", attempt.error().debug())});
      (void)in.events.try_send(hud_ipc::error_event("audio", "sck rebuild: " + attempt.error().display()));
      if (!backoff_wait(in, backoff)) return;
      grow();
      if (in.stop->load(std::memory_order_relaxed)) {
        hud_log::info(T, "sck supervisor exiting");
        return;
      }
      continue;
    }
    if (first) {
      // A promise may be set only once, so it is answered on the first attempt alone and then
      // dropped.
      setup->set_value({});
      setup.reset();
    }
    if (in.stop->load(std::memory_order_relaxed)) {
      // The session gave up on this start (or stopped) while it was pending: release the stream
      // without announcing it.
      stop_stream(*attempt->stream, in.timings.stop_limit);
      attempt->stream.reset();
      hud_log::info(T, "sck supervisor exiting");
      return;
    }
    // A rebuilt stream sends "sck_restarted" and then "sck_ready"; the first start sends only the
    // latter.
    if (!first) {
      (void)in.events.try_send(hud_ipc::audio_status("sck_restarted", in.sample_rate));
    }
    first = false;
    (void)in.events.try_send(hud_ipc::audio_status("sck_ready", in.sample_rate));
    // A successful start ends the growth, so the next death begins again with the shortest wait.
    backoff = in.timings.first_backoff;

    auto last_status = Clock::now();
    while (!in.stop->load(std::memory_order_relaxed) && !attempt->death->died.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(in.timings.watch_step);
      if (Clock::now() - last_status >= in.timings.status_every) {
        status_check();
        last_status = Clock::now();
      }
    }
    if (attempt->death->died.load(std::memory_order_acquire)) {
      const auto code = attempt->death->code.load(std::memory_order_relaxed);
      (void)in.events.try_send(hud_ipc::error_event("audio", "sck stream died: code=" + std::to_string(code)));
    }
    stop_stream(*attempt->stream, in.timings.stop_limit);
    if (in.stop->load(std::memory_order_relaxed)) {
      attempt->stream.reset();
      hud_log::info(T, "sck supervisor exiting");
      return;
    }
    hud_log::warn(T, "SCK died; will restart",
                  {hud_log::Field::raw("backoff", std::to_string(backoff.count()) + "ms")});
    (void)in.events.try_send(hud_ipc::audio_status("sck_restarting", in.sample_rate, std::nullopt, seconds(backoff)));
    const bool go_on = backoff_wait(in, backoff);
    grow();
    // The old stream is released after the wait, before another is built, and also when the wait
    // was cut short.
    attempt->stream.reset();
    if (!go_on) return;
    if (in.stop->load(std::memory_order_relaxed)) {
      hud_log::info(T, "sck supervisor exiting");
      return;
    }
  }
}

}  // namespace hud_audio
