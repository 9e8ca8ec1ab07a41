// Calls to this machine carry per-run and access tokens: with proxy variables set they must still go
// straight to the local listener, and a redirect must not carry them anywhere else.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "sidecar_test/stub_engine.hpp"
#include "sidecar_zarn/local_http.hpp"
#include "test_support/loopback_listener.hpp"

namespace {

using namespace std::chrono_literals;
using sidecar_test::ScopedEnv;

// A listener that answers every connection with one fixed reply and writes down the request line
// of each request: a stand-in proxy, or the target of a redirect.
class RecordingListener {
 public:
  explicit RecordingListener(
      std::string reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
      : m_reply(std::move(reply)) {}
  std::uint16_t port() const { return m_listener.port(); }
  std::string url() const { return m_listener.url(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  std::string record(const std::string& head) {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(test_support::request_line(head));
    return m_reply;
  }

  std::string m_reply;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_requests;
  // last, so that it stops before what its handler uses goes
  test_support::LoopbackListener m_listener{[this](const std::string& head) { return record(head); }};
};

TEST(LoopbackCalls, NeverGoThroughAProxy) {
  sidecar_test::StubEngine engine("per-run-token");
  ASSERT_TRUE(engine.ok());
  RecordingListener proxy;
  ScopedEnv lower("http_proxy", proxy.url()), all("ALL_PROXY", proxy.url()), all_lower("all_proxy", proxy.url()),
      https("HTTPS_PROXY", proxy.url()), no("NO_PROXY", std::nullopt), no_lower("no_proxy", std::nullopt);

  auto swapped = sidecar_zarn::swap_token(
      [] { return base::Result<std::optional<std::string>>(std::string("device-jwt")); }, engine.port(), engine.token(),
      engine.pid());
  ASSERT_TRUE(swapped) << swapped.error();
  auto reloaded = sidecar_zarn::reload_kb(engine.port(), engine.token());
  ASSERT_TRUE(reloaded) << reloaded.error();
  auto state = engine.state();
  EXPECT_EQ(state["device_token"], "device-jwt");
  EXPECT_EQ(state["reloads"], 1);
  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front();

  // The variables are in force: a call to another machine is handed to the proxy.
  auto remote = (*http::client())->send({"GET", "http://remote.sonavox.invalid/health", std::nullopt, "", 10s, {}});
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(remote->status, 502);
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0], "GET http://remote.sonavox.invalid/health HTTP/1.1");
}

TEST(LoopbackCalls, NeverFollowARedirect) {
  RecordingListener elsewhere;
  RecordingListener redirecting("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere.url() +
                                "/api/token\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto response = (*http::client())
                      ->send({"POST",
                              redirecting.url() + "/api/token?token=per-run",
                              R"({"device_token":"device-jwt"})",
                              "application/json",
                              10s,
                              {}});
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 307);
  EXPECT_EQ(redirecting.requests().size(), 1u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
