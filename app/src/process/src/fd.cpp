/*
 * Creates pipes and moves whole buffers through raw descriptors, reporting failures as errno text.
 * Both transfer loops retry after EINTR and carry on after partial transfers.
 */
#include "process/fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace process {

void Fd::reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  // The flag is set as the pipe is created, so a fork and exec in another thread cannot inherit
  // the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

std::expected<void, std::string> write_all(int fd, std::span<const std::byte> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    // Without this the span would never shrink and the loop could spin forever.
    if (n == 0) return std::unexpected(std::string("write accepted zero bytes"));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, std::string> read_exact(int fd, std::span<std::byte> data) {
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    // End of file is no error: the caller must compare the count with the buffer size.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace process
