/*
 * Starts and stops audio sessions, each a set of threads and coroutines wired together by shared
 * rings, a PCM channel and stop signals. SessionControl builds the parts in order and stores the
 * session in a mutex-guarded slot only once they have all been started. A normal stop signals the
 * transport, waits for it within a limit, then stops capture; the shutdown path goes straight to
 * stopping capture. Mute choices outlive a session and seed the next one.
 */
#include "hud_daemon/session.hpp"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>

#include <future>
#include <system_error>

#include "hud_audio/mic.hpp"
#include "hud_audio/mixer.hpp"
#include "hud_daemon/bridge.hpp"
#include "hud_daemon/fatal.hpp"
#include "hud_log/log.hpp"

namespace hud_daemon {

namespace asio = boost::asio;
using hud_audio::AudioError;
using hud_audio::SetupResult;

namespace {
constexpr auto T = hud_log::target::daemon;

// Linux allows 15 characters plus the terminator in a thread name, which "hud-audio-mixer" fills
// exactly. A longer name would be refused, and as the result is ignored the thread would run
// without it.
template <class F>
std::thread spawn_named(const char* name, F&& fn) {
  std::thread t(std::forward<F>(fn));
  pthread_setname_np(t.native_handle(), name);
  return t;
}

hud_ipc::Event to_event(const hud_transport::TransportEvent& te) {
  using namespace hud_transport;
  if (const auto* s = std::get_if<WsStatus>(&te)) {
    const char* state = s->state == WsStatus::State::connected      ? "connected"
                        : s->state == WsStatus::State::disconnected ? "disconnected"
                                                                    : "stt_ready";
    return hud_ipc::ev::ZarnWsStatus{state, s->url};
  }
  if (const auto* e = std::get_if<WsError>(&te)) return hud_ipc::error_event("zarn_ws", e->message);
  // Whatever is neither a status nor an error must be a Transcript; a further alternative in the
  // variant would make std::get throw here.
  const auto& t = std::get<Transcript>(te);
  return hud_ipc::ev::Transcript{t.is_final, t.chars};
}

// Waits for a capture thread's one setup answer; a thread that ended without answering breaks
// the promise.
std::optional<SetupResult> wait_setup(std::future<SetupResult>& f, std::optional<std::chrono::milliseconds> limit) {
  // Without a limit this goes straight to get(), which blocks until the promise is kept or broken.
  // A timeout also gives nullopt, while a set-up that failed with an answer comes back as a value.
  if (limit && f.wait_for(*limit) != std::future_status::ready) return std::nullopt;
  try {
    return f.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}
}  // namespace

void CaptureThread::stop_and_join() {
  raise_stop();
  if (thread_.joinable()) thread_.join();
}

// Lets the thread outlive this object instead of waiting for it. It can go on because its inputs,
// stop flag included, were moved or shared into its own closure.
void CaptureThread::release() {
  raise_stop();
  if (thread_.joinable()) thread_.detach();
}

void drop_session(Session s) {
  // This flag is the mixer's; the capture threads have their own, which stop_and_join() raises.
  s.capture_stop->store(true, std::memory_order_relaxed);
  s.mic.stop_and_join();
  if (s.sck) s.sck->stop_and_join();
  // The rest goes with `s`; the bridge ends by itself once the mixer closes the PCM channel.
}

SessionControl::SessionControl(SessionDeps deps) : deps_(std::move(deps)) {}

void SessionControl::send(hud_ipc::Event e) { (void)deps_.events.blocking_send(std::move(e)); }

void SessionControl::start() {
  // Held through the whole build, set-up waits included, so another thread's stop() or
  // end_for_shutdown() meets either no session or a complete one.
  auto guard = slot_->mutex.lock_blocking();
  if (slot_->session) {
    hud_log::info(T, "start: already active — re-emitting state for OD resync");
    send(hud_ipc::sidecar_state("active"));
    return;
  }
  auto fail = [&](const StartFailure& f) {
    send(hud_ipc::error_event("audio", "start failed: " + f.text));
    send(hud_ipc::sidecar_state("idle"));
    hud_log::warn(T, "session start failed", {hud_log::Field::raw("e", f.debug())});
  };
  auto settings = read_session_settings(deps_.env);
  if (!settings) return fail(settings.error());
  auto session = build_session(*settings);
  if (!session) return fail(session.error());

  // Copied before the move below, which would leave these pointers empty. Sharing the flags lets
  // mute() reach the running mixer without taking the slot's lock.
  live_mic_muted_ = session->mic_muted;
  live_sys_muted_ = session->sys_muted;
  slot_->session = std::move(*session);
  send(hud_ipc::sidecar_state("active"));
  send(hud_ipc::audio_status("started", 48000));
  hud_log::info(T, "session started", {{"mic_muted", mic_muted_}, {"sys_muted", sys_muted_}});
}

std::expected<Session, StartFailure> SessionControl::build_session(const SessionSettings& settings) {
  const auto& cfg = settings.audio;
  auto [pcm_tx, pcm_rx] = quern::make_channel<quern::PcmFrame>(200);
  // Checked before any thread starts, so a bad setting leaves nothing to undo.
  if (auto ok = hud_daemon::validate_audio(cfg); !ok) return std::unexpected(StartFailure::from(ok.error()));
  auto failed = [](const AudioError& e) { return std::unexpected(StartFailure::from(e)); };

  Session s;
  s.capture_stats = std::make_shared<hud_audio::CaptureStats>();
  s.capture_stop = std::make_shared<std::atomic<bool>>(false);
  s.mic_muted = std::make_shared<std::atomic<bool>>(mic_muted_);
  s.sys_muted = std::make_shared<std::atomic<bool>>(sys_muted_);
  auto mic_ring = std::make_shared<quern::SampleRing>(hud_audio::kSampleRingCapacity);
  auto sys_ring = std::make_shared<quern::SampleRing>(hud_audio::kSampleRingCapacity);

  // Microphone: waits for its answer without a limit (device set-up has its own bounds).
  auto mic_stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<SetupResult> mic_promise;
  // The future has to be taken before the promise moves into the thread's inputs.
  auto mic_answer = mic_promise.get_future();
  hud_audio::MicInputs mic_in{deps_.layers.input, std::move(mic_promise), cfg.mic_device, cfg.sample_rate, cfg.frame_ms,
                              mic_ring,           s.capture_stats,        deps_.events,   mic_stop};
  try {
    s.mic = CaptureThread(mic_stop, spawn_named("hud-audio-mic", [in = std::move(mic_in)]() mutable {
                            hud_audio::mic_capture_thread(std::move(in));
                          }));
  } catch (const std::system_error& e) {
    return failed(AudioError::mixer_spawn(e.code().message()));
  }
  auto mic_result = wait_setup(mic_answer, std::nullopt);
  if (!mic_result) return failed(AudioError::audio_device("mic setup thread died silently"));
  if (!*mic_result) return failed(mic_result->error());  // the thread has ended; `s` joins it

  if (cfg.mode == hud_audio::CaptureMode::StereoMicSck) {
    auto sck_stop = std::make_shared<std::atomic<bool>>(false);
    std::promise<SetupResult> sck_promise;
    auto sck_answer = sck_promise.get_future();
    hud_audio::SckInputs sck_in{deps_.layers.system_audio, std::move(sck_promise), sys_ring,
                                s.capture_stats,           deps_.events,           sck_stop,
                                cfg.sample_rate,           deps_.sck_timings};
    // Kept out of `s` until set-up succeeds: after a timeout the thread is detached by release(),
    // since a join could wait on a platform start that never returns.
    CaptureThread sck;
    try {
      sck = CaptureThread(sck_stop, spawn_named("hud-audio-sck", [in = std::move(sck_in)]() mutable {
                            hud_audio::sck_supervisor(std::move(in));
                          }));
    } catch (const std::system_error& e) {
      return failed(AudioError::mixer_spawn(e.code().message()));
    }
    auto sck_result = wait_setup(sck_answer, deps_.sck_first_start_limit);
    if (!sck_result || !*sck_result) {
      // A start still pending in the platform may complete later: the supervisor then sees its
      // stop flag and releases the stream at once.
      sck.release();
      return failed(sck_result ? sck_result->error() : AudioError::sck("initial start timed out (TCC prompt hung?)"));
    }
    s.sck = std::move(sck);
  }

  hud_audio::MixerInputs mix_in{cfg,          mic_ring,       sys_ring,    s.capture_stats, std::move(pcm_tx),
                                deps_.events, s.capture_stop, s.mic_muted, s.sys_muted};
  try {
    // Nothing joins the mixer, so it owns or shares what it uses through `mix_in`. The PCM sender
    // moves in too, which is why the channel closes when the mixer ends.
    spawn_named("hud-audio-mixer", [in = std::move(mix_in)]() mutable {
      hud_audio::mixer_loop(std::move(in));
    }).detach();
  } catch (const std::system_error& e) {
    return failed(AudioError::mixer_spawn(e.code().message()));
  }

  s.send_ring = std::make_shared<quern::FrameRing>(512);
  s.transport_stats = std::make_shared<hud_transport::TransportStats>();
  s.stop = std::make_shared<quern::StopSignal>();
  s.ring_signal = std::make_shared<quern::RingSignal>();
  s.transport_done = std::make_shared<quern::StopSignal>();

  hud_transport::EventSender transport_events =
      [events = deps_.events](hud_transport::TransportEvent te) -> asio::awaitable<void> {
    // No temporaries inside the co_await expression: g++ 12 can destroy them twice.
    auto send = events.send(to_event(te));
    co_await std::move(send);
  };
  asio::co_spawn(deps_.runtime,
                 deps_.transport(settings.transport, s.send_ring, s.transport_stats, s.stop, s.ring_signal,
                                 std::move(transport_events)),
                 [done = s.transport_done,
                  fatal = end_process_on_failure("transport", {"zarn_ws", deps_.events})](std::exception_ptr e) {
                   // Raised before fatal(), which aborts on an exception, and also on a normal
                   // end, so stop() does not have to wait out its limit.
                   done->raise();
                   fatal(e);
                 });
  asio::co_spawn(deps_.runtime, relay_pcm_to_ring(std::move(pcm_rx), s.send_ring, s.transport_stats, s.ring_signal),
                 end_process_on_failure("bridge", {"audio", deps_.events}));
  return s;
}

void SessionControl::stop() {
  std::optional<Session> s;
  {
    // The session leaves the slot under the lock and is closed outside it, so the wait below does
    // not hold up others who need the slot.
    auto guard = slot_->mutex.lock_blocking();
    s.swap(slot_->session);
  }
  if (s) {
    // The transport is told to stop first, while capture still runs; a limit of 0 skips the wait
    // altogether.
    const auto limit = close_timeout(deps_.env);
    s->stop->raise();
    // A transport that outlives the limit is left to finish on its own.
    if (limit.count() > 0) s->transport_done->wait_blocking_for(limit);
    drop_session(std::move(*s));
  }
  live_mic_muted_.reset();
  live_sys_muted_.reset();
  send(hud_ipc::sidecar_state("idle"));
  hud_log::info(T, "session stopped");
}

// Keeps the choice for later sessions and, if one is running, updates the flag its mixer shares.
// With nothing running, mute(0, true) sets only mic_muted_, and the next build_session() starts
// its flag at true.
void SessionControl::mute(std::uint8_t channel, bool on) {
  if (channel == 0) {
    mic_muted_ = on;
    if (live_mic_muted_) live_mic_muted_->store(on, std::memory_order_relaxed);
    hud_log::info(T, "mic mute (ch0) applied", {{"on", on}});
  } else if (channel == 1) {
    sys_muted_ = on;
    if (live_sys_muted_) live_sys_muted_->store(on, std::memory_order_relaxed);
    hud_log::info(T, "system-audio mute (ch1) applied", {{"on", on}});
  } else {
    hud_log::warn(T, "mute: unknown channel — ignoring", {{"other", channel}});
  }
}

void SessionControl::end_for_shutdown() {
  auto guard = slot_->mutex.lock_blocking();
  if (slot_->session) {
    auto s = std::move(*slot_->session);
    // Moving from the optional's value leaves it engaged, so it needs an explicit reset to read as
    // no session.
    slot_->session.reset();
    drop_session(std::move(s));
  }
}

}  // namespace hud_daemon
