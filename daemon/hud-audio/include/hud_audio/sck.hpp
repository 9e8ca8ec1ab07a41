// System-audio capture: the thread "hud-audio-sck" starts the platform's system-audio stream,
// reports the first start to the session, watches the stream and rebuilds it after it dies, with
// a back-off of 1 s doubling up to 30 s. The sample handler takes channel 0 of each buffer into
// the system-audio ring.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "hud_audio/audio_error.hpp"
#include "hud_audio/capture_stats.hpp"
#include "hud_audio/mic.hpp"
#include "hud_ipc/messages.hpp"
#include "platform_audio/system_audio.hpp"
#include "quern_core/channel.hpp"
#include "quern_core/pcm_frame.hpp"

namespace hud_audio {

AudioError audio_error_from_system(const platform_audio::SystemAudioError& e);

// min(2 × d, 30 s).
std::chrono::milliseconds next_backoff(std::chrono::milliseconds d);

// Timings, shortened by tests.
struct SckTimings {
  std::chrono::milliseconds start_limit{5000};
  std::chrono::milliseconds stop_limit{2000};
  std::chrono::milliseconds watch_step{100};
  std::chrono::milliseconds backoff_step{50};
  std::chrono::milliseconds status_every{2000};
  std::chrono::milliseconds first_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
};

// Per-buffer work of the sample callback, with its counters.
struct SckCallbackStats {
  std::atomic<std::uint64_t> hits{0}, bytes{0}, cb_sum_us{0}, cb_count{0}, cb_max_us{0}, slow{0};
  std::atomic<std::uint64_t> no_data_buffer{0}, zero_length{0}, copy_errors{0};
};
SckCallbackStats& sck_callback_stats();  // process-wide

// The delivered format, read from the first buffer that describes it and kept from then on (the
// daemon keeps one for the whole process, so the format lines are logged once).
struct SckFormatCache {
  // bits 0-15 channels, bit 16 interleaved, bit 31 set once known
  std::atomic<std::uint32_t> packed{0};
};
std::shared_ptr<SckFormatCache> process_format_cache();

class SckBufferHandler {
 public:
  SckBufferHandler(std::shared_ptr<quern::SampleRing> ring, std::shared_ptr<CaptureStats> stats,
                   std::shared_ptr<SckFormatCache> cache = process_format_cache())
      : ring_(std::move(ring)), stats_(std::move(stats)), cache_(std::move(cache)) {}
  void on_buffer(const platform_audio::SystemAudioBuffer& b);

 private:
  std::shared_ptr<quern::SampleRing> ring_;
  std::shared_ptr<CaptureStats> stats_;
  std::shared_ptr<SckFormatCache> cache_;
};

struct SckInputs {
  std::shared_ptr<platform_audio::SystemAudioCapture> capture;
  std::promise<SetupResult> setup;
  std::shared_ptr<quern::SampleRing> ring;
  std::shared_ptr<CaptureStats> stats;
  quern::Sender<hud_ipc::Event> events;
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint32_t sample_rate = 48000;
  SckTimings timings;
};

void sck_supervisor(SckInputs inputs);

}  // namespace hud_audio
