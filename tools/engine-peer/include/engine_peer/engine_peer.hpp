// A stand-in for the answer engine's audio socket: a WebSocket server on 127.0.0.1 (port 0) that
// records what a client sends and can misbehave in the ways a real engine or network does. It runs
// its own I/O thread; every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_peer/test_pki.hpp"

namespace engine_peer {

enum class Mode {
  accept,             // complete the handshake and read everything
  http_error,         // answer the upgrade with `http_status` and close
  stall,              // accept TCP, never answer the handshake
  silent,             // complete the handshake, then read raw bytes and never answer (no pongs)
  close_after_hello,  // complete the handshake and close (close frame) after the first text message
};

struct PeerOptions {
  Mode mode = Mode::accept;
  unsigned http_status = 403;
  std::optional<TestPki> tls;  // serve wss with this certificate and key
};

struct Message {
  enum class Kind { text, binary, ping };
  Kind kind;
  std::string text;          // text messages only
  std::size_t size = 0;      // payload bytes
  std::int64_t received_us;  // wall clock, microseconds since the Unix epoch
  std::string bytes;         // binary messages only: the payload, for checks on the PCM itself
};

struct Connection {
  std::string target;  // request target of the upgrade, e.g. "/ws?role=sidecar&token=t"
  std::vector<Message> messages;
  bool close_frame_received = false;
  bool ended = false;
};

// One binary message with what the audio_mark right before it (if any) said about it.
struct ReceivedFrame {
  std::size_t size;
  std::int64_t received_us;
  std::optional<std::uint64_t> seq;
  std::optional<std::int64_t> captured_at;
};
std::vector<ReceivedFrame> frames_of(const Connection& c);
std::vector<std::string> texts_of(const Connection& c);

class EnginePeer {
 public:
  static std::expected<std::unique_ptr<EnginePeer>, std::string> start(PeerOptions options = {});
  ~EnginePeer();

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" (or wss) followed by `target`.
  std::string url(std::string_view target = "/ws?role=sidecar") const;
  // Applies to connections accepted from now on.
  void set_mode(Mode mode);

  std::size_t tcp_accepts() const;
  std::vector<Connection> connections() const;
  // Waits until `done` holds for the recorded connections, at most `limit`; returns whether it did.
  bool wait_until(const std::function<bool(const std::vector<Connection>&)>& done,
                  std::chrono::milliseconds limit) const;

  // On the newest open WebSocket connection; each waits for the write, at most 5 s, and returns
  // whether there was a connection to act on.
  bool send_text(std::string text);
  bool send_close();  // a close frame
  bool drop();        // closes the TCP connection without a closing handshake

  struct State;

 private:
  explicit EnginePeer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A local port that refuses connections: bound but not listening, and held until destroyed so that
// nothing else can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace engine_peer
