/*
 * Makes the engine's two local calls through one shared post(), which builds the address, sends
 * the request and turns the reply into JSON or an error text. swap_token first reads the access
 * token and checks who owns the port; reload_kb goes straight to the request.
 */
#include "sidecar_zarn/local_http.hpp"

#include "http/client.hpp"
#include "sidecar_zarn/port.hpp"

namespace sidecar_zarn {
namespace {

using base::Json;

// A body that is not JSON becomes null, so a 2xx reply with plain text still succeeds, with null
// as its result.
Json reply_json(const std::string& body) {
  auto parsed = Json::parse(body, nullptr, false);
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

base::Result<Json> post(const std::string& path, const char* what, const char* failure, std::uint16_t port,
                            const std::string& engine_token, std::optional<std::string> body,
                            std::chrono::milliseconds timeout) {
  // The engine token is inserted as it is, without percent-encoding, so it must consist of
  // characters a query allows.
  auto url = "http://127.0.0.1:" + std::to_string(port) + path + "?token=" + engine_token;
  auto client = http::client();
  if (!client) return std::unexpected(client.error());
  http::Request request{"POST", url, std::move(body), "", timeout};
  if (request.body) request.content_type = "application/json";
  auto response = (*client)->send(request);
  if (!response) return std::unexpected(std::string(what) + ": " + response.error());
  auto json = reply_json(response->body);
  if (response->status < 200 || response->status > 299)
    return std::unexpected(std::string(failure) + " HTTP " + http::status_text(response->status) + ": " + json.dump());
  return json;
}

}  // namespace

base::Result<Json> swap_token(const TokenReader& read_access_token, std::uint16_t port,
                                  const std::string& engine_token, int engine_pid) {
  auto token = read_access_token();
  // A failed keychain read and a missing token are separate cases with their own messages; both
  // end here, before any request.
  if (!token) return std::unexpected(token.error());
  if (!*token) return std::unexpected(std::string("no access token in Keychain"));
  // Must stay ahead of post(), which would hand the token to whatever listens on the port.
  if (!port_owned_by(port, engine_pid))
    return std::unexpected("POST /api/token: the listener on port " + std::to_string(port) +
                           " is not the engine this app started; access token not sent");
  std::string body = nlohmann::json{{"device_token", **token}}.dump();
  return post("/api/token", "POST /api/token", "token swap", port, engine_token, std::move(body), std::chrono::seconds(10));
}

base::Result<Json> reload_kb(std::uint16_t port, const std::string& engine_token, std::chrono::milliseconds timeout) {
  return post("/api/kb/reload", "POST /api/kb/reload", "kb reload", port, engine_token, std::nullopt, timeout);
}

}  // namespace sidecar_zarn
