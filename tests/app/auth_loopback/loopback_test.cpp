#include "auth_loopback/loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sidecar_test/support.hpp"

namespace auth_loopback {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kState = "Zm9vYmFyYmF6cXV4cXV1eA";  // 22 characters, like a real nonce

TEST(UrlDecode, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},           {"abc", "abc"},
      {"a+b", "a b"},     {"%2B", "+"},
      {"%2b%2F", "+/"},   {"100%", "100%"},
      {"%4", "%4"},       {"%zz1", "%zz1"},
      {"%%41", "%A"},     {"caf%C3%A9", "café"},
      {"%E2%9C%93", "✓"}, {"%FF", "\xEF\xBF\xBD"},  // not UTF-8: the replacement character
  };
  for (const auto& c : cases) EXPECT_EQ(url_decode(c.in), c.want) << c.in;
}

TEST(HandleRequest, Table) {
  const std::string good_query = "code=c0de&state=" + std::string(kState);
  struct Case {
    std::string request;
    Answer want;
    std::string code;  // handed over when signed in
    bool wrong_state = false;
  };
  const Case cases[] = {
      {"GET /auth-callback?" + good_query + " HTTP/1.1\r\nHost: x\r\n\r\n", Answer::signed_in, "c0de"},
      {"GET /auth-callback?state=" + std::string(kState) + "&code=a%2Bb+c HTTP/1.1\r\n\r\n", Answer::signed_in,
       "a+b c"},
      // A repeated key: the later one counts.
      {"GET /auth-callback?code=first&code=second&state=" + std::string(kState) + " HTTP/1.1\r\n\r\n",
       Answer::signed_in, "second"},
      {"GET /auth-callback?code=x&other=1&noequals&state=" + std::string(kState) + " HTTP/1.1\r\n\r\n",
       Answer::signed_in, "x"},
      // Incomplete callbacks.
      {"GET /auth-callback?code=c0de HTTP/1.1\r\n\r\n", Answer::bad_request, ""},
      {"GET /auth-callback?code=&state=" + std::string(kState) + " HTTP/1.1\r\n\r\n", Answer::bad_request, ""},
      {"GET /auth-callback HTTP/1.1\r\n\r\n", Answer::bad_request, ""},
      // Another flow's state (or a forged one) never signs in.
      {"GET /auth-callback?code=c0de&state=Zm9vYmFyYmF6cXV4cXV1eB HTTP/1.1\r\n\r\n", Answer::bad_request, "", true},
      {"GET /auth-callback?code=c0de&state=short HTTP/1.1\r\n\r\n", Answer::bad_request, "", true},
      // Keys are taken as they are, not decoded.
      {"GET /auth-callback?c%6Fde=c0de&state=" + std::string(kState) + " HTTP/1.1\r\n\r\n", Answer::bad_request, ""},
      // Not the callback.
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", Answer::not_found, ""},
      {"GET /auth-callback/?" + good_query + " HTTP/1.1\r\n\r\n", Answer::not_found, ""},
      {"POST /auth-callback?" + good_query + " HTTP/1.1\r\n\r\n", Answer::not_found, ""},
      {"get /auth-callback?" + good_query + " HTTP/1.1\r\n\r\n", Answer::not_found, ""},
      {"", Answer::not_found, ""},
      {"\r\n\r\n", Answer::not_found, ""},
  };
  for (const auto& c : cases) {
    auto handled = handle_request(c.request, kState);
    EXPECT_EQ(handled.answer, c.want) << c.request;
    EXPECT_EQ(handled.wrong_state, c.wrong_state) << c.request;
    if (c.want == Answer::signed_in) {
      ASSERT_TRUE(handled.params) << c.request;
      EXPECT_EQ(handled.params->code, c.code);
      EXPECT_EQ(handled.params->state, kState);
    } else {
      EXPECT_FALSE(handled.params) << c.request;
    }
  }
}

TEST(HandleRequest, ARequestLineCutByTheBufferIsRefused) {
  // The state comes first and the code is cut at the buffer's end: nothing truncated is handed over.
  std::string request = "GET /auth-callback?state=" + std::string(kState) + "&code=";
  request += std::string(kRequestBuffer - request.size(), 'a');
  EXPECT_EQ(handle_request(request, kState).answer, Answer::bad_request);
  // The same callback that ends within the buffer is taken, even without a line feed.
  EXPECT_EQ(handle_request("GET /auth-callback?state=" + std::string(kState) + "&code=abc", kState).answer,
            Answer::signed_in);
}

TEST(AnswerBytes, ExactForms) {
  EXPECT_EQ(answer_bytes(Answer::not_found).size(), 64u);
  EXPECT_EQ(answer_bytes(Answer::bad_request).size(), 66u);
  auto ok = answer_bytes(Answer::signed_in);
  auto head_end = ok.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  auto page = ok.substr(head_end + 4);
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                             std::to_string(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"));
  for (auto text : {"<title>Signed in — Velmora</title>", "You're signed in", "Return to Velmora on your desktop.",
                    "You can close this tab.", "✓", "light dark"})
    EXPECT_NE(page.find(text), std::string::npos) << text;
}

TEST(SameSecret, ComparesWholeValues) {
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "ab"));
  EXPECT_TRUE(same_secret("", ""));
}

// --- The server on real sockets --------------------------------------------------------------------

// One raw connection to the server: what a browser (or anything else on this machine) sends.
struct RawClient {
  int fd = -1;
  explicit RawClient(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  bool connected() const { return fd >= 0; }
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Everything until the server closes.
  std::string answer() {
    std::string out;
    char buf[4096];
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

std::string callback(std::string_view query) {
  return "GET /auth-callback?" + std::string(query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

TEST(LoopbackServer, ServesUntilTheFlowsCallbackThenStops) {
  auto server = LoopbackServer::bind(std::string(kState));
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_EQ(server->redirect_uri(), "http://127.0.0.1:" + std::to_string(server->port()) + "/auth-callback");

  // Requests that are not the flow's callback leave it serving.
  for (auto [request, status] : {std::pair{std::string("GET /favicon.ico HTTP/1.1\r\n\r\n"), "404"},
                                 {callback("code=x&state=not-the-flows-state-xx"), "400"},
                                 {callback("state=" + std::string(kState)), "400"}}) {
    RawClient client(server->port());
    ASSERT_TRUE(client.connected());
    client.send(request);
    EXPECT_TRUE(client.answer().starts_with(std::string("HTTP/1.1 ") + status)) << request;
  }

  RawClient browser(server->port());
  browser.send(callback("code=the%20code&state=" + std::string(kState)));
  EXPECT_TRUE(browser.answer().starts_with("HTTP/1.1 200 OK"));
  auto params = server->wait_callback(5s);
  ASSERT_TRUE(params) << params.error().text();
  EXPECT_EQ(params->code, "the code");
  EXPECT_EQ(params->state, kState);

  // The listener is gone: the system refuses the next connection.
  EXPECT_TRUE(sidecar_test::wait_until([&] { return !RawClient(server->port()).connected(); }, 5s));
}

TEST(LoopbackServer, ListensOnTheLoopbackAddressOnly) {
  auto server = LoopbackServer::bind(std::string(kState));
  ASSERT_TRUE(server);
  // The same port on another local address of this machine is not ours.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->port());
  addr.sin_addr.s_addr = inet_addr("127.0.0.2");
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(LoopbackServer, DropsASilentClientAndKeepsServing) {
  sidecar_test::CapturedStderr err;
  auto server = LoopbackServer::bind(std::string(kState), Options{300ms});
  ASSERT_TRUE(server);
  RawClient silent(server->port());
  ASSERT_TRUE(silent.connected());
  EXPECT_EQ(silent.answer(), "");  // closed without an answer once the read limit passed
  EXPECT_TRUE(sidecar_test::wait_until(
      [&] { return err.text().find("[loopback] request io err: read\n") != std::string::npos; }, 5s))
      << err.text();

  RawClient browser(server->port());
  browser.send(callback("code=c&state=" + std::string(kState)));
  EXPECT_TRUE(browser.answer().starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(server->wait_callback(5s));
}

// A connection opened without waiting for the server to take it: it stays silent until it goes.
struct SilentClient {
  int fd = -1;
  explicit SilentClient(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  SilentClient(SilentClient&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~SilentClient() {
    if (fd >= 0) ::close(fd);
  }
};

// Connects, sends `request` and reads the answer until the server closes, all within `limit`; the
// answer, or nothing when the limit passed first.
std::optional<std::string> answer_within(std::uint16_t port, const std::string& request,
                                         std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto wait_for = [&](int fd, short events) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    return left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1;
  };
  SilentClient client(port);
  if (!wait_for(client.fd, POLLOUT)) return std::nullopt;
  if (::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  std::string out;
  char buf[4096];
  while (wait_for(client.fd, POLLIN)) {
    auto n = ::recv(client.fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

TEST(LoopbackServer, SilentConnectionsDoNotHoldTheCallbackBack) {
  // Six idle connections (what a browser's preconnections or any local program can open), and a
  // crowd larger than the server serves side by side and than the old listen queue.
  for (int silent_count : {6, 40}) {
    SCOPED_TRACE(std::to_string(silent_count) + " silent connections");
    sidecar_test::CapturedStderr err;
    const Options options;  // the real read limit: each silent connection may hold on to it
    auto server = LoopbackServer::bind(std::string(kState), options);
    ASSERT_TRUE(server);
    std::vector<SilentClient> silent;
    for (int i = 0; i < silent_count; ++i) silent.emplace_back(server->port());

    // The callback is answered before a single silent connection has used up its limit.
    auto answer = answer_within(server->port(), callback("code=c&state=" + std::string(kState)), options.read_limit);
    ASSERT_TRUE(answer) << "no answer within " << options.read_limit.count() << " ms";
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK")) << *answer;
    auto params = server->wait_callback(5s);
    ASSERT_TRUE(params) << params.error().text();
    EXPECT_EQ(params->code, "c");
  }
}

TEST(LoopbackServer, OversizedRequestGets400AndServingGoesOn) {
  auto server = LoopbackServer::bind(std::string(kState));
  ASSERT_TRUE(server);
  {
    RawClient client(server->port());
    std::string huge = "GET /auth-callback?state=" + std::string(kState) + "&code=" + std::string(20000, 'a');
    client.send(huge + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.answer().starts_with("HTTP/1.1 400 Bad Request"));
  }
  RawClient browser(server->port());
  browser.send(callback("code=c&state=" + std::string(kState)));
  EXPECT_TRUE(browser.answer().starts_with("HTTP/1.1 200 OK"));
  auto params = server->wait_callback(5s);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->code, "c");
}

TEST(LoopbackServer, WaitEndsByTimeoutOrByShutdown) {
  auto server = LoopbackServer::bind(std::string(kState));
  ASSERT_TRUE(server);
  auto waited = server->wait_callback(100ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "sign-in timed out");

  // Shut down while nobody connects: the accept loop ends at once, not at its next poll.
  auto started = std::chrono::steady_clock::now();
  server->shutdown();
  auto closed = server->wait_callback(10s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "sign-in channel closed unexpectedly");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ((LoopbackError{LoopbackError::Kind::bind, "Address already in use"}).text(),
            "loopback bind failed: Address already in use");
}

}  // namespace
}  // namespace auth_loopback
