/*
 * Captures what the default sink plays by recording that sink's monitor source. A start looks up
 * the default sink, then its monitor, then opens a record stream on it, with the steps sharing one
 * time budget. start() does this on a thread of its own and reports through the completion, while
 * probe() goes through the same steps on the caller's thread with a paused stream that it closes
 * again. The loop is shared with the streams handed out, so a stream keeps it alive even after the
 * capture object is gone.
 */
#include "platform_pulse/pulse_system_audio.hpp"

#include "platform_pulse/pulse_devices.hpp"

namespace platform_pulse {

using platform_audio::SystemAudioError;

namespace {

// Never less than 1 ms: the cast drops fractions, so 0.9 ms left would become 0, and a passed
// deadline would give a negative timeout.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                  std::chrono::milliseconds(1));
}

}  // namespace

std::expected<CaptureDisplay, PulseError> find_display(PulseLoop& loop, std::chrono::milliseconds limit) {
  // One deadline covers both queries: with a limit of 1000 ms, a first query that takes 300 ms
  // leaves about 700 ms for the second.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto defaults = server_defaults(loop, left_until(deadline));
  if (!defaults) return std::unexpected(defaults.error());
  // Uses the same code as a missing entity, so that system_audio_error reports it as no_source and
  // not as a general failure.
  if (defaults->sink.empty()) return std::unexpected(PulseError{PA_ERR_NOENTITY, "no default sink"});
  auto monitor = sink_monitor(loop, defaults->sink, left_until(deadline));
  if (!monitor) return std::unexpected(monitor.error());
  return CaptureDisplay{defaults->sink, *monitor};
}

SystemAudioError system_audio_error(const PulseError& error) {
  const auto kind = error.code == PA_ERR_NOENTITY ? SystemAudioError::Kind::no_source : SystemAudioError::Kind::other;
  return {kind, error.code, error.text};
}

namespace {

// Why the monitor of `display` cannot be recorded, in words a person can act on.
SystemAudioError open_error(const CaptureDisplay& display, const PulseError& error) {
  auto failure = system_audio_error(error);
  // PulseAudio answers with this code when a stream that refuses suspended devices, as the one in
  // probe() does, is opened on a suspended source.
  if (error.code == PA_ERR_BADSTATE)
    failure.description = "the monitor " + display.monitor + " of the default sink " + display.sink + " is suspended";
  else
    failure.description = "cannot open " + display.monitor + ", the monitor of the default sink " + display.sink +
                          ": " + error.text;
  return failure;
}

class PulseSystemAudioStream final : public platform_audio::SystemAudioStream {
 public:
  PulseSystemAudioStream(std::shared_ptr<PulseLoop> loop, std::unique_ptr<RecordStream> stream)
      : loop_(std::move(loop)), stream_(std::move(stream)) {}

  // Disconnecting is local to the loop: nothing to wait for, so `done` comes at once.
  void stop(std::function<void()> done) override {
    // Destroying the stream takes the loop's lock and clears its callbacks, so no data arrives
    // after this line. For the same reason stop() must not be called from one of the stream's
    // callbacks, which run on the loop thread.
    stream_.reset();
    if (done) done();
  }

 private:
  std::shared_ptr<PulseLoop> loop_;  // declared first: outlives the stream
  std::unique_ptr<RecordStream> stream_;
};

}  // namespace

PulseSystemAudioCapture::PulseSystemAudioCapture(LoopOptions options, std::chrono::milliseconds start_limit)
    : limit_(start_limit) {
  auto loop = PulseLoop::create(std::move(options));
  if (loop) {
    loop_ = std::move(*loop);
  } else {
    // A constructor cannot return the error, so it is kept and handed out by each later start or
    // probe.
    loop_error_ = loop.error().text;
  }
}

PulseSystemAudioCapture::~PulseSystemAudioCapture() {
  // The threads use this object's members, so they are joined when this vector goes out of scope,
  // while the members still exist. The mutex is already released by then, so a completion that
  // needs it cannot block the join.
  std::vector<Starter> starters;
  {
    std::lock_guard lock(starters_mutex_);
    starters.swap(starters_);
  }
  // Joined here: each finishes within the start limit.
}

void PulseSystemAudioCapture::start(const platform_audio::SystemAudioRequest& request,
                                    platform_audio::SystemAudioDataCallback on_data,
                                    platform_audio::SystemAudioDiedCallback on_died,
                                    std::function<void(platform_audio::SystemAudioStartResult)> completion) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The request is copied, since the caller's reference may be gone before the thread reads it.
  // The completion runs on this thread, not on the caller's.
  std::jthread thread([this, done, request, on_data = std::move(on_data), on_died = std::move(on_died),
                       completion = std::move(completion)]() mutable {
    completion(start_now(request, std::move(on_data), std::move(on_died)));
    // Set only after the completion has returned. A completion that calls start() again therefore
    // finds its own entry unfinished, and the clean-up there does not make the thread join itself.
    done->store(true);
  });
  std::lock_guard lock(starters_mutex_);
  // Finished starters are joined now, so a long run of restarts keeps no stale threads.
  std::erase_if(starters_, [](const Starter& s) { return s.done->load(); });
  starters_.push_back({std::move(done), std::move(thread)});
}

std::expected<std::string, SystemAudioError> PulseSystemAudioCapture::probe(std::chrono::milliseconds limit) {
  if (!loop_) return std::unexpected(SystemAudioError{SystemAudioError::Kind::other, PA_ERR_INTERNAL, loop_error_});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto display = find_display(*loop_, limit);
  if (!display) return std::unexpected(system_audio_error(display.error()));
  const RecordSpec spec{.source = display->monitor,
                        .rate = 48000,
                        .channels = 1,
                        .fragment_frames = 0,
                        .follow = Follow::never,
                        .start = Start::paused,
                        .on_suspend = OnSuspend::refuse,
                        .stream_name = "system audio check"};
  // No callbacks are needed, as the stream is paused and only its opening matters; it is closed
  // when this function returns.
  auto stream = RecordStream::open(*loop_, spec, {}, left_until(deadline));
  if (!stream) return std::unexpected(open_error(*display, stream.error()));
  return display->monitor;
}

platform_audio::SystemAudioStartResult PulseSystemAudioCapture::start_now(
    const platform_audio::SystemAudioRequest& request, platform_audio::SystemAudioDataCallback on_data,
    platform_audio::SystemAudioDiedCallback on_died) {
  if (!loop_) return std::unexpected(SystemAudioError{SystemAudioError::Kind::other, PA_ERR_INTERNAL, loop_error_});
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  auto display = find_display(*loop_, limit_);
  if (!display) return std::unexpected(system_audio_error(display.error()));

  // Must describe what RecordStream delivers: interleaved 32-bit floats.
  const platform_audio::SystemAudioFormat format{
      .channels = request.channels, .interleaved = true, .sample_rate = request.sample_rate, .bits = 32};
  const RecordSpec spec{.source = display->monitor,
                        .rate = request.sample_rate,
                        .channels = static_cast<uint8_t>(request.channels),
                        .fragment_frames = 0,
                        .follow = Follow::never,
                        .start = Start::running,
                        .stream_name = "system audio"};
  // These run on the loop thread, so slow work in them holds up everything else on that loop. The
  // sample pointer is valid only during the call.
  RecordCallbacks callbacks{
      [on_data, format](std::span<const float> samples) {
        on_data(platform_audio::SystemAudioBuffer{.data = reinterpret_cast<const std::byte*>(samples.data()),
                                                  .length = samples.size_bytes(),
                                                  .format = format});
      },
      [on_died = std::move(on_died)](const PulseError& e) {
        if (on_died) on_died(e.code);
      },
      [on_data, format](size_t bytes) {
        // A hole is passed on as null data with its length, so the receiver can keep its timing:
        // 10 ms lost at 48 kHz stereo is 480 * 2 * 4 = 3840 bytes.
        on_data(platform_audio::SystemAudioBuffer{.data = nullptr, .length = bytes, .format = format});
      }};
  auto stream = RecordStream::open(*loop_, spec, std::move(callbacks), left_until(deadline));
  if (!stream) return std::unexpected(system_audio_error(stream.error()));
  return std::make_unique<PulseSystemAudioStream>(loop_, std::move(*stream));
}

}  // namespace platform_pulse
