#pragma once
// The process-wide HTTP client every outgoing call of the app's own code shares. Idle connections
// are pooled (at most 4 kept, closed after 120 s idle), TCP keep-alive starts after 60 s, redirects
// are followed (at most 10), no User-Agent is sent, proxies come from the standard variables, and
// only http and https are spoken. Each request carries its own time-out.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;
  std::string content_type;
  std::chrono::milliseconds timeout{30'000};
  // Off: a redirect comes back as the response, its target in Response::redirect_url, so that the
  // caller decides whether to follow it.
  bool follow_redirects = true;
  // Set: the response body is handed over piece by piece as it arrives instead of being collected
  // in Response::body; returning false aborts the transfer.
  std::function<bool(std::string_view piece)> on_body;
};

struct Response {
  long status = 0;
  std::string body;
  std::string redirect_url;  // absolute; only when follow_redirects is off and the answer redirects
};

class Client {
 public:
  virtual ~Client() = default;
  // The error is the transport's text (connection refused, time-out, …).
  virtual std::expected<Response, std::string> send(const Request& request) = 0;
};

// Built on first use; every caller gets the same client. The error says the client could not be
// built and why; nothing is stored then, so the next call tries again.
std::expected<std::shared_ptr<Client>, std::string> client();

// "200 OK", "401 Unauthorized", "500 Internal Server Error"; the bare code when unknown.
std::string status_text(long status);

}  // namespace http
