#pragma once
// System audio on PulseAudio: what the machine plays is the monitor of the default sink.
//
// Thread rules:
//  - start() returns at once; the server work runs on a starter thread of this object, which
//    calls the completion within the start limit (5 s by default). The destructor joins the
//    starters, so it may wait that long.
//  - The data callback runs on the PulseAudio loop thread for every fragment (about 10 ms), one
//    at a time, and must not block or allocate.
//  - The died callback runs on the loop thread at most once per stream, with the server's error
//    code (PA_ERR_*), when a running stream ends by itself (the server went away, the sink was
//    removed); it must not block.
//  - A stream's stop() and destructor are called from ordinary threads; neither waits for the
//    server, so a hung server cannot hold them up.
//  - A server that was lost is reconnected by the next start().
//  - probe() blocks its caller (an ordinary thread) for at most its limit.
#include <platform_audio/system_audio.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform_pulse/record_stream.hpp"

namespace platform_pulse {

struct CaptureDisplay {
  std::string sink;     // the default sink
  std::string monitor;  // its monitor source
};

// The default sink and its monitor.
std::expected<CaptureDisplay, PulseError> find_display(PulseLoop& loop, std::chrono::milliseconds limit);

// A server error in the layer's terms: no default sink (or none to monitor) is no_source; nothing
// on PulseAudio means a declined permission.
platform_audio::SystemAudioError system_audio_error(const PulseError& error);

class PulseSystemAudioCapture final : public platform_audio::SystemAudioCapture {
 public:
  explicit PulseSystemAudioCapture(LoopOptions options = {},
                                   std::chrono::milliseconds start_limit = std::chrono::seconds(5));
  ~PulseSystemAudioCapture() override;

  void start(const platform_audio::SystemAudioRequest& request, platform_audio::SystemAudioDataCallback on_data,
             platform_audio::SystemAudioDiedCallback on_died,
             std::function<void(platform_audio::SystemAudioStartResult)> completion) override;
  // The default sink's monitor, opened paused and refused while it is held suspended (a sink
  // suspended for idleness wakes for it), then closed.
  std::expected<std::string, platform_audio::SystemAudioError> probe(std::chrono::milliseconds limit) override;

 private:
  platform_audio::SystemAudioStartResult start_now(const platform_audio::SystemAudioRequest& request,
                                                   platform_audio::SystemAudioDataCallback on_data,
                                                   platform_audio::SystemAudioDiedCallback on_died);

  std::shared_ptr<PulseLoop> loop_;  // null when the loop thread could not start
  std::string loop_error_;
  std::chrono::milliseconds limit_;
  struct Starter {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex starters_mutex_;
  std::vector<Starter> starters_;
};

}  // namespace platform_pulse
