/*
 * Finds a WebKit page through the inspector's HTTP listing, then evaluates JavaScript in it over a
 * WebSocket. attach polls the listing and opens a driver on the socket path it finds, which is
 * handed out once the inspector has announced a page target. From then on a reader thread receives
 * the messages and files replies by id, while evaluate sends a request and sleeps until its own
 * reply is filed or the connection ends. The two sides share the target, the replies and the
 * closed flag under one mutex and signal changes through one condition variable.
 */
#include "page_driver.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using nlohmann::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::expected<std::string, std::string> http_get(std::uint16_t port, const std::string& target) {
  try {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::http::request<beast::http::empty_body> request(beast::http::verb::get, target, 11);
    request.set(beast::http::field::host, "127.0.0.1");
    beast::http::write(socket, request);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> response;
    beast::http::read(socket, buffer, response);
    return response.body();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

class InspectorDriver final : public PageDriver {
 public:
  InspectorDriver() : m_socket(m_io) {}
  // The reader sits in a blocking read, so the socket is shut down first to make that read fail;
  // joining before that could wait forever. After a failed connect there is no thread to join.
  ~InspectorDriver() override {
    beast::error_code ec;
    m_socket.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    m_socket.next_layer().close(ec);
    if (m_reader.joinable()) m_reader.join();
  }

  std::expected<void, std::string> connect(std::uint16_t port, const std::string& path) {
    try {
      m_socket.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
      m_socket.handshake("127.0.0.1:" + std::to_string(port), path);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    // Started only after the handshake, which reads from the same socket itself.
    m_reader = std::thread([this] { read_all(); });
    return {};
  }

  bool wait_for_target(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, limit, [&] { return !m_target.empty() || m_closed; }) && !m_target.empty();
  }

  std::expected<json, std::string> evaluate(const std::string& expression, std::chrono::milliseconds limit) override {
    std::unique_lock lock(m_mutex);
    // Two ids are used per call because the command for the page travels as a string inside a
    // command to the inspector. On a new driver the inner id is 1 and the outer 2; the page's
    // answer comes back under 1, and that is the one awaited.
    int inner = ++m_next_id;
    json message = {{"id", inner},
                    {"method", "Runtime.evaluate"},
                    {"params", {{"expression", expression}, {"returnByValue", true}}}};
    json outer = {{"id", ++m_next_id},
                  {"method", "Target.sendMessageToTarget"},
                  {"params", {{"targetId", m_target}, {"message", message.dump()}}}};
    // Released during the write so that the reader can go on filing messages; writes have their
    // own mutex because the stream allows one at a time.
    lock.unlock();
    try {
      std::lock_guard write_lock(m_write_mutex);
      m_socket.text(true);
      m_socket.write(asio::buffer(outer.dump()));
    } catch (const std::exception& e) {
      return std::unexpected(std::string("inspector write: ") + e.what());
    }
    lock.lock();
    // A reply filed before the connection closed still counts, hence the second look for it.
    if (!m_changed.wait_for(lock, limit, [&] { return m_replies.count(inner) || m_closed; }) || !m_replies.count(inner))
      return std::unexpected(std::string(m_closed ? "inspector connection closed" : "no answer in time"));
    auto reply = std::move(m_replies[inner]);
    m_replies.erase(inner);
    if (reply.contains("error")) return std::unexpected(reply["error"].dump());
    auto& result = reply["result"];
    if (result.value("wasThrown", false)) return std::unexpected(result["result"].value("description", result.dump()));
    // An expression that yields undefined has no value field and comes back as JSON null.
    return result["result"].value("value", json());
  }

 private:
  void read_all() {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      m_socket.read(buffer, ec);
      if (ec) break;
      auto message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      std::lock_guard lock(m_mutex);
      auto method = message.value("method", std::string());
      if (method == "Target.targetCreated") {
        auto info = message["params"]["targetInfo"];
        // A page target created later replaces the earlier one, so following evaluations go to the
        // newest page.
        if (info.value("type", "") == "page") m_target = info.value("targetId", "");
      } else if (method == "Target.dispatchMessageFromTarget") {
        auto inner = json::parse(message["params"].value("message", "{}"), nullptr, false);
        if (inner.contains("id")) m_replies[inner["id"].get<int>()] = inner;
      }
      m_changed.notify_all();
    }
    std::lock_guard lock(m_mutex);
    // Wakes waiting callers at once instead of leaving them to run out their limit.
    m_closed = true;
    m_changed.notify_all();
  }

  asio::io_context m_io;
  beast::websocket::stream<tcp::socket> m_socket;
  std::thread m_reader;
  std::mutex m_write_mutex;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_target;
  std::map<int, json> m_replies;
  int m_next_id = 0;
  bool m_closed = false;
};

}  // namespace

std::expected<std::unique_ptr<PageDriver>, std::string> PageDriver::attach(std::uint16_t port,
                                                                           std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last_error = "not tried";
  while (std::chrono::steady_clock::now() < deadline) {
    auto listing = http_get(port, "/");
    std::smatch m;
    // A listing containing /socket/1/2/WebPage, for example, gives exactly that text as the path
    // to connect to.
    if (listing && std::regex_search(*listing, m, std::regex(R"((/socket/\d+/\d+/WebPage))"))) {
      auto driver = std::make_unique<InspectorDriver>();
      auto connected = driver->connect(port, m[1].str());
      // A driver that fails here is destroyed before the next try, which starts again from a fresh
      // listing. The deadline is checked only between tries, so this wait can run past it.
      if (connected && driver->wait_for_target(5s)) return driver;
      last_error = connected ? "no page target" : connected.error();
    } else {
      last_error = listing ? "no inspectable page yet" : listing.error();
    }
    std::this_thread::sleep_for(200ms);
  }
  return std::unexpected("inspector: " + last_error);
}

}  // namespace e2e
