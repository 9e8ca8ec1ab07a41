#pragma once
// The loopback callback server of the browser sign-in: a minimal HTTP/1.1 server on 127.0.0.1 (a
// port the system picks) that lives for one sign-in flow, serves one request per connection, and
// hands the first complete callback ("GET /auth-callback?code=…&state=…" carrying the flow's state)
// to the waiting sign-in task. Anything else gets 404 or 400 and the server keeps serving.
//
// Connections are served side by side (at most `max_open`, the oldest silent one making way for a
// newcomer): any program on this machine can connect, and one that connects and says nothing must
// not keep the browser's callback waiting behind it. A browser's unused preconnections look the same.
//
// Thread rules: the server serves on a thread of its own; `wait_callback` and `shutdown` may be
// called from any thread. Destroying the server shuts it down and waits for that thread (it ends as
// soon as it sees the shutdown).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace auth_loopback {

// What a callback hands over: both non-empty.
struct CallbackParams {
  std::string code;
  std::string state;
};

struct LoopbackError {
  enum class Kind { timeout, channel_closed, bind };
  Kind kind = Kind::channel_closed;
  std::string cause;  // the system's text, for `bind`

  // "sign-in timed out", "sign-in channel closed unexpectedly", "loopback bind failed: <cause>"
  std::string text() const;
};

// --- The pure core -------------------------------------------------------------------------------

inline constexpr std::size_t kRequestBuffer = 8192;

enum class Answer { not_found, bad_request, signed_in };

struct Handled {
  Answer answer = Answer::not_found;
  std::optional<CallbackParams> params;  // with `signed_in` only
  bool wrong_state = false;              // a complete callback whose state was not the flow's
};

// One request as read from a connection (at most kRequestBuffer bytes). Only "GET /auth-callback"
// with a non-empty code and the flow's state (compared in constant time) signs in; other methods and
// paths get 404; a callback that is incomplete, carries another state, or whose request line did
// not fit in the buffer gets 400.
Handled handle_request(std::string_view bytes, std::string_view expected_state);

// The exact bytes written for an answer (the 200 answer carries the "you're signed in" page).
std::string answer_bytes(Answer answer);

// application/x-www-form-urlencoded value decoding: "+" is a space, "%XX" a byte, a "%" not
// followed by two hexadecimal digits stays; the bytes are then read as UTF-8 (invalid → U+FFFD).
std::string url_decode(std::string_view text);

// Equality of two secrets in time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// --- The server ----------------------------------------------------------------------------------

struct Options {
  std::chrono::milliseconds read_limit{5000};  // a connection that says nothing for this long is dropped
  std::size_t max_open = 16;                   // connections served side by side
};

class LoopbackServer {
 public:
  // Binds 127.0.0.1:0 and starts accepting. `expected_state` is the flow's state nonce.
  static std::expected<LoopbackServer, LoopbackError> bind(std::string expected_state, Options options = {});

  LoopbackServer(LoopbackServer&&) noexcept;
  LoopbackServer& operator=(LoopbackServer&&) noexcept;
  ~LoopbackServer();

  // "http://127.0.0.1:<port>/auth-callback"
  const std::string& redirect_uri() const { return m_redirect_uri; }
  std::uint16_t port() const { return m_port; }

  // The callback, or `timeout` when none came in time, or `channel_closed` when the server ended
  // without one (it was shut down, or failed).
  std::expected<CallbackParams, LoopbackError> wait_callback(std::chrono::milliseconds timeout);

  // Sets the shutdown flag; the serving thread ends at once (it watches the flag while it waits).
  void shutdown();
  // The same, callable from any thread for as long as anyone holds it; after the server has ended
  // it does nothing.
  std::function<void()> stopper() const;

  struct Shared;

 private:
  LoopbackServer() = default;
  std::shared_ptr<Shared> m_shared;
  std::thread m_thread;
  std::string m_redirect_uri;
  std::uint16_t m_port = 0;
};

}  // namespace auth_loopback
