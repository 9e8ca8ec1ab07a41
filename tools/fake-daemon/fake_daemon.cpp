// Runs its arguments as a script, in order:
//   frame:<text>      one frame with that body        zero            one empty frame
//   big:<n>           one frame of n bytes            header:<n>      a length header only
//   partial:<n>/<k>   header of n, then k body bytes  stderr:<n>      n lines on stderr at once
//   stderr-raw:<hex>  raw bytes on stderr             sleep:<ms>      pause
//   echo              reply {"type":"echo","got":<body>} to every frame on stdin, until stdin ends
//   wait-stdin        block until stdin ends          close-stdout    close standard output
//   close-stdin       close standard input
//   ignore-term       ignore SIGTERM                  listen:<port>   listen on 127.0.0.1 (0: any);
//   port-file:<path>  write the listening port there  pid-file:<path> write the pid there
//   record:<path>     append every stdin frame body to the file (one per line)
//   exit:<code>       exit with that code             kill:<signal>   raise that signal
//   forever           sleep until killed
#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

int listen_fd = -1;

void write_all(int fd, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::_Exit(90);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void header(uint32_t n) {
  unsigned char h[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                        static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  write_all(1, h, 4);
}

void frame(std::string_view body) {
  header(static_cast<uint32_t>(body.size()));
  write_all(1, body.data(), body.size());
}

bool read_exact(int fd, void* data, size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool read_frame(std::string& body) {
  unsigned char h[4];
  if (!read_exact(0, h, 4)) return false;
  uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (uint32_t(h[3]) << 24);
  body.assign(n, '\0');
  return n == 0 || read_exact(0, body.data(), n);
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) std::_Exit(91);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen_fd = fd;
  return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    auto colon = arg.find(':');
    std::string_view verb = arg.substr(0, colon);
    std::string value(colon == std::string_view::npos ? "" : arg.substr(colon + 1));
    if (verb == "frame") frame(value);
    else if (verb == "zero") frame("");
    else if (verb == "big") frame(std::string(std::stoul(value), 'x'));
    else if (verb == "header") header(static_cast<uint32_t>(std::stoul(value)));
    else if (verb == "partial") {
      auto slash = value.find('/');
      header(static_cast<uint32_t>(std::stoul(value.substr(0, slash))));
      std::string part(std::stoul(value.substr(slash + 1)), 'y');
      write_all(1, part.data(), part.size());
    } else if (verb == "stderr") {
      std::string burst;
      for (unsigned long n = 0, count = std::stoul(value); n < count; ++n) burst += "line " + std::to_string(n) + "\n";
      write_all(2, burst.data(), burst.size());
    } else if (verb == "stderr-raw") {
      std::string bytes;
      for (size_t k = 0; k + 1 < value.size(); k += 2) bytes.push_back(static_cast<char>(std::stoi(value.substr(k, 2), nullptr, 16)));
      write_all(2, bytes.data(), bytes.size());
    } else if (verb == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(value)));
    else if (verb == "echo") {
      std::string body;
      while (read_frame(body)) frame("{\"type\":\"echo\",\"got\":" + json_string(body) + "}");
    } else if (verb == "record") {
      std::string body;
      while (read_frame(body)) std::ofstream(value, std::ios::app) << body << "\n";
    } else if (verb == "wait-stdin") {
      char c;
      while (::read(0, &c, 1) > 0) {}
    } else if (verb == "close-stdout") ::close(1);
    else if (verb == "close-stdin") ::close(0);
    else if (verb == "ignore-term") std::signal(SIGTERM, SIG_IGN);
    else if (verb == "listen") port = listen_on(std::stoi(value));
    else if (verb == "port-file") {
      std::ofstream(value + ".tmp") << port;
      std::rename((value + ".tmp").c_str(), value.c_str());
    } else if (verb == "pid-file") {
      std::ofstream(value + ".tmp") << ::getpid();
      std::rename((value + ".tmp").c_str(), value.c_str());
    } else if (verb == "exit") std::exit(std::stoi(value));
    else if (verb == "kill") std::raise(std::stoi(value));
    else if (verb == "forever") {
      // A listener accepts (and drops) connections so probes see a live server, not a full backlog.
      if (listen_fd >= 0)
        for (;;) {
          int c = ::accept(listen_fd, nullptr, nullptr);
          if (c >= 0) ::close(c);
        }
      for (;;) ::pause();
    }
    else {
      std::fprintf(stderr, "fake-daemon: unknown step %s\n", argv[i]);
      return 64;
    }
  }
  return 0;
}
