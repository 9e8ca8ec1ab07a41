#pragma once
// The Bun stand-in engine run as a child of the test, and a free loopback port.
#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http/client.hpp"
#include "process/child.hpp"
#include "sidecar_test/support.hpp"

namespace sidecar_test {

inline std::filesystem::path stub_bundle() { return build_dir() / "tools/engine-stub/velmora-sidecar"; }

// A port that was free a moment ago (the kernel does not hand it out again at once).
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The stand-in's /test routes exist only when it is started for tests (as under `make run` they
// must not): tests that launch it through the app's supervisor set this in the environment.
inline constexpr const char* kStubTestRoutes = "STUB_TEST_ROUTES";

enum class TestRoutes { on, off };

class StubEngine {
 public:
  // `extra` is more environment for the stand-in (STUB_LOCAL_RUN=1 for its local-run mode).
  explicit StubEngine(std::string token, std::uint16_t port = 0, TestRoutes routes = TestRoutes::on,
                      const process::EnvList& extra = {})
      : m_token(std::move(token)) {
    auto port_file = m_dir / "port";
    process::EnvList env = {{"PORT", std::to_string(port)},
                            {"ZARN_WS_TOKEN", m_token},
                            {"STUB_PORT_FILE", port_file.string()},
                            {kStubTestRoutes, routes == TestRoutes::on ? "1" : "0"}};
    env.insert(env.end(), extra.begin(), extra.end());
    auto child = process::spawn({(stub_bundle() / "bun").string(),
                                 {(stub_bundle() / "server.ts").string()},
                                 env,
                                 m_dir.path(),
                                 process::Stdio::null,
                                 process::Stdio::null,
                                 process::Stdio::inherit});
    if (!child) return;
    m_child = std::move(*child);
    if (wait_until([&] { return std::filesystem::exists(port_file); }, 20s)) {
      std::ifstream in(port_file);
      in >> m_port;
    }
  }
  ~StubEngine() {
    if (m_child && !m_child->reaped()) {
      (void)m_child->kill();
      (void)m_child->wait();
    }
  }
  bool ok() const { return m_port != 0; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(m_port); }
  int pid() const { return m_child ? m_child->pid() : 0; }
  const std::string& token() const { return m_token; }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path + "?token=" + m_token;
  }
  nlohmann::json state() const {
    auto r = (*http::client())->send({"GET", url("/test/state"), std::nullopt, "", 5s});
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }
  void post(const std::string& path, const nlohmann::json& body) const {
    (void)(*http::client())->send({"POST", url(path), body.dump(), "application/json", 5s});
  }

 private:
  std::string m_token;
  test_support::TempDir m_dir;
  std::optional<process::Child> m_child;
  int m_port = 0;
};

}  // namespace sidecar_test
