#pragma once
// An owned file descriptor. Closing is the destructor's job; `release` hands ownership away.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <utility>

namespace process {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.m_fd, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1);

 private:
  int m_fd = -1;
};

// A pipe whose both ends are close-on-exec; a child gets its end only through dup2 in the spawn.
struct Pipe {
  Fd read;
  Fd write;
};
std::expected<Pipe, std::string> make_pipe();

// Writes every byte, retrying interrupted and partial writes. A write that accepts nothing is a
// failure. The error is the system's text.
std::expected<void, std::string> write_all(int fd, std::span<const std::byte> data);

// Reads exactly data.size() bytes, retrying interrupted reads. Returns the count read: less than
// asked only at end of input. The error is the system's text.
std::expected<std::size_t, std::string> read_exact(int fd, std::span<std::byte> data);

}  // namespace process
