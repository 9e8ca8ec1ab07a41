#pragma once
// The process-wide HTTP client every outgoing call of the app's own code shares. Idle connections
// are pooled (at most 4 kept, closed after 120 s idle), TCP keep-alive starts after 60 s, no
// User-Agent is sent, and only http and https are spoken (redirects likewise). Each request carries
// its own time-out.
//
// Calls to a remote service take proxies from the standard variables and follow at most 10
// redirects. Calls to this machine (a loopback address or "localhost") never go through a proxy and
// never follow a redirect: what they carry (per-run tokens, access tokens) must reach the local
// listener the caller named and nothing else.
//
// Header values never reach a log: the client has no verbose output, and its error texts carry the
// transport's reason, never a header or a body.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;
  std::string content_type;
  // The whole exchange, body included; zero sets no such limit (see stall_limit).
  std::chrono::milliseconds timeout{30'000};
  std::vector<Header> headers;
  // Off: a redirect comes back as the response, its target in Response::redirect_url, so that the
  // caller decides whether to follow it.
  bool follow_redirects = true;
  // Set: a 2xx response body is handed over piece by piece as it arrives instead of being collected
  // in Response::body (another status's body is still collected); returning false aborts the transfer.
  std::function<bool(std::string_view piece)> on_body;
  // When set, the transfer fails once less than one byte has arrived for this long (connecting
  // included). A large download that is still moving is never cut by a total time-out.
  std::chrono::seconds stall_limit{0};
};

struct Response {
  long status = 0;
  std::string body;
  std::string redirect_url;  // absolute; only when follow_redirects is off and the answer redirects
};

// How a streamed request ended. `status` is 0 when no response arrived; `error` is empty on success,
// else the transport's text; `sink_stopped` tells that the sink refused a chunk (its own reason
// is the sink's to keep). The body of a status outside 200-299 is kept in `body`, not streamed.
struct StreamOutcome {
  long status = 0;
  std::string error;
  bool sink_stopped = false;
  std::string body;
};

// Receives a 2xx body chunk by chunk; false stops the transfer.
using BodySink = std::function<bool(std::string_view chunk)>;

class Client {
 public:
  virtual ~Client() = default;
  // The error is the transport's text (connection refused, time-out, …).
  virtual std::expected<Response, std::string> send(const Request& request) = 0;
  // The same request with a 2xx body handed to `sink` as it arrives, never held whole.
  virtual StreamOutcome stream(const Request& request, const BodySink& sink) = 0;
};

// Built on first use; every caller gets the same client. The error says the client could not be
// built and why; nothing is stored then, so the next call tries again.
std::expected<std::shared_ptr<Client>, std::string> client();

// "200 OK", "401 Unauthorized", "500 Internal Server Error"; the bare code when unknown.
std::string status_text(long status);

// Whether the URL's host is this machine: 127.0.0.0/8, ::1, "localhost" or a name under
// ".localhost" (any case). A URL that does not parse is not loopback.
bool is_loopback_url(std::string_view url);

// "Authorization: Bearer <token>".
Header bearer(std::string_view token);

}  // namespace http
