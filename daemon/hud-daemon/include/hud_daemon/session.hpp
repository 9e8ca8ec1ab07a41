// The capture session: what "start" builds (capture threads, mixer, transport and bridge tasks)
// and what "stop" and the shutdown take down again, with the events each sends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "hud_audio/capture_stats.hpp"
#include "hud_audio/sck.hpp"
#include "hud_daemon/settings.hpp"
#include "hud_ipc/messages.hpp"
#include "hud_transport/transport.hpp"
#include "platform_audio/capture_layers.hpp"
#include "quern_core/async_mutex.hpp"
#include "quern_core/channel.hpp"
#include "quern_core/pcm_frame.hpp"
#include "quern_core/signals.hpp"

namespace hud_daemon {

// The transport task's entry (ws_connect_loop in production; tests pass a stand-in).
using TransportEntry = std::function<boost::asio::awaitable<void>(
    hud_transport::TransportConfig, std::shared_ptr<quern::FrameRing>, std::shared_ptr<hud_transport::TransportStats>,
    std::shared_ptr<quern::StopSignal>, std::shared_ptr<quern::RingSignal>, hud_transport::EventSender)>;
TransportEntry default_transport();

// A capture thread with its own stop flag. Destroying it sets the flag and joins the thread.
class CaptureThread {
 public:
  CaptureThread() = default;
  CaptureThread(std::shared_ptr<std::atomic<bool>> stop, std::thread t)
      : stop_(std::move(stop)), thread_(std::move(t)) {}
  CaptureThread(CaptureThread&&) noexcept = default;
  CaptureThread& operator=(CaptureThread&& o) noexcept {
    stop_and_join();
    stop_ = std::move(o.stop_);
    thread_ = std::move(o.thread_);
    return *this;
  }
  ~CaptureThread() { stop_and_join(); }
  void stop_and_join();
  // Sets the flag and lets the thread end on its own.
  void release();

 private:
  // Sets the flag and wakes a thread that sleeps on it.
  void raise_stop() {
    if (!stop_) return;
    stop_->store(true);
    stop_->notify_all();
  }
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

struct Session {
  std::shared_ptr<std::atomic<bool>> capture_stop;
  std::shared_ptr<std::atomic<bool>> mic_muted;
  std::shared_ptr<std::atomic<bool>> sys_muted;
  std::shared_ptr<hud_audio::CaptureStats> capture_stats;
  CaptureThread mic;
  std::optional<CaptureThread> sck;
  std::shared_ptr<quern::FrameRing> send_ring;
  std::shared_ptr<hud_transport::TransportStats> transport_stats;
  std::shared_ptr<quern::StopSignal> stop;
  std::shared_ptr<quern::RingSignal> ring_signal;
  std::shared_ptr<quern::StopSignal> transport_done;  // raised when the transport task has ended
};

// The session slot, shared with the heartbeat.
struct SessionSlot {
  quern::AsyncMutex mutex;
  std::optional<Session> session;
};

struct SessionDeps {
  boost::asio::any_io_executor runtime;  // the workers that run the transport and the bridge
  platform_audio::CaptureLayers layers;
  TransportEntry transport;
  EnvLookup env;
  quern::Sender<hud_ipc::Event> events;
  hud_audio::SckTimings sck_timings{};
  std::chrono::milliseconds sck_first_start_limit{10000};
};

// Carries out the session commands. Called from the command loop's plain thread only.
class SessionControl {
 public:
  explicit SessionControl(SessionDeps deps);

  void start();
  void stop();
  void mute(std::uint8_t channel, bool on);
  // End of input: ends the capture without stopping the transport or sending "idle".
  void end_for_shutdown();

  std::shared_ptr<SessionSlot> slot() const { return slot_; }

 private:
  std::expected<Session, StartFailure> build_session(const SessionSettings& settings);
  void send(hud_ipc::Event e);

  SessionDeps deps_;
  std::shared_ptr<SessionSlot> slot_ = std::make_shared<SessionSlot>();
  bool mic_muted_ = false;  // remembered across sessions
  bool sys_muted_ = false;
  std::shared_ptr<std::atomic<bool>> live_mic_muted_, live_sys_muted_;
};

// Ends a session: capture stop flag, capture threads stopped and joined, the rest released.
void drop_session(Session session);

}  // namespace hud_daemon
