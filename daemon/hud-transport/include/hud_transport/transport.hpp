// The session's WebSocket audio transport to the answer engine (the `role=sidecar` socket): connect
// with a time limit, send the hello, stream every frame of the send ring as one binary message with
// periodic timing marks, keep the connection alive with pings, turn the engine's notices into events,
// and reconnect with jittered exponential back-off until the session stops or the engine closes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "quern_core/pcm_frame.hpp"
#include "quern_core/signals.hpp"

namespace hud_transport {

// Built anew at every session start from the daemon's settings and copied into the task.
struct TransportConfig {
  std::string url;                   // SVC_ZARN_WS_URL
  std::optional<std::string> token;  // SVC_ZARN_WS_TOKEN; empty counts as absent
  std::uint64_t connect_timeout_ms = 10000;  // SVC_ZARN_CONNECT_TIMEOUT_MS
  std::uint64_t reconnect_min_ms = 500;      // SVC_ZARN_RECONNECT_MIN_MS
  std::uint64_t reconnect_max_ms = 30000;    // SVC_ZARN_RECONNECT_MAX_MS
  std::uint64_t mark_every_n = 50;           // SVC_AUDIO_MARK_EVERY_N; 0 sends no marks
  std::uint64_t stale_max_ms = 1000;         // SVC_ZARN_STALE_MAX_MS; 0 keeps every queued frame
  std::uint32_t sample_rate = 48000;         // SVC_AUDIO_SR, announced in the hello

  // Not settings: the daemon keeps these defaults; tests shorten them.
  std::uint64_t ping_interval_ms = 15000;  // a ping every interval, the first one interval after start
  std::uint64_t pong_grace_ms = 35000;     // a ping tick that finds no pong for longer closes
  std::string extra_ca_file;  // PEM file trusted for wss besides the system's root certificates
};

// One per session, shared by the bridge, the transport and the heartbeat. Relaxed atomics; the
// counters only grow within a session (the send window figures are swapped with 0 every 2 s).
struct TransportStats {
  std::atomic<std::uint64_t> dropped_frames{0};    // bridge: oldest frames dropped, ring full
  std::atomic<std::uint64_t> stale_flushed{0};     // transport: frames too old at connect
  std::atomic<std::uint32_t> ws_queue_depth{0};    // transport: ring_occupancy after its last drain
  std::atomic<std::uint32_t> ws_connect_count{0};  // transport: connection attempts
  std::atomic<std::uint32_t> ring_occupancy{0};    // bridge +1 per push, -1 per drop; transport -1 per take
  std::atomic<std::uint64_t> send_count{0};        // binary frames sent in the current window
  std::atomic<std::uint64_t> send_total_us{0};     // their summed send time
  std::atomic<std::uint64_t> send_max_us{0};       // their slowest send
};

// Takes the oldest frame out of the send ring and counts it out of `ring_occupancy`. The bridge
// counts a frame just after pushing it, so a frame can be taken before it is counted: the count
// is lowered saturating, never wrapping to 4294967295. The transport, its stale flush and the
// bridge's drop of the oldest frame all take frames this way.
std::optional<quern::PcmFrame> take_frame(quern::FrameRing& ring, TransportStats& stats);

// What the transport reports; the session turns each into the daemon event of the same name.
struct WsStatus {  // "zarn_ws_status"
  enum class State { connected, disconnected, stt_ready };
  State state;
  std::optional<std::string> url;  // "connected" only, token shown as "***"
  bool operator==(const WsStatus&) const = default;
};
struct WsError {  // "error" with component "zarn_ws"
  std::string message;
  bool operator==(const WsError&) const = default;
};
struct Transcript {  // "transcript"
  bool is_final;
  std::uint32_t chars;
  bool operator==(const Transcript&) const = default;
};
using TransportEvent = std::variant<WsStatus, WsError, Transcript>;

// Sends one event on the daemon's event channel, waiting while the channel is full; a closed
// channel drops the event.
using EventSender = std::function<boost::asio::awaitable<void>(TransportEvent)>;

// The transport task of one session; spawn it on the daemon's runtime. It ends when `stop` is
// raised (also during a connection attempt, which is then abandoned without further events), or
// after the engine closed the connection, reporting "disconnected".
boost::asio::awaitable<void> ws_connect_loop(TransportConfig config, std::shared_ptr<quern::FrameRing> ring,
                                             std::shared_ptr<TransportStats> stats,
                                             std::shared_ptr<quern::StopSignal> stop,
                                             std::shared_ptr<quern::RingSignal> ring_signal, EventSender events);

}  // namespace hud_transport
