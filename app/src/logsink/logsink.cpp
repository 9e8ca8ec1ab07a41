#include "logsink/logsink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "fd_io/fd_io.hpp"

namespace logsink {
namespace {

std::atomic<bool> g_rotated{false};

bool env_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string_view(value) == "1";
}


// At most once per process, and only at start: a run that writes past the threshold leaves a larger
// file, which the next start rotates.
void rotate_once(const std::filesystem::path& dir) {
  if (g_rotated.exchange(true)) return;
  auto current = dir / "hud.log";
  struct stat st {};
  if (::stat(current.c_str(), &st) != 0) return;
  if (static_cast<std::uint64_t>(st.st_size) <= parse_max_bytes(std::getenv("SVC_HUD_LOG_MAX_BYTES"))) return;
  // rename() replaces an existing hud.log.1; a failure leaves the log growing, which is harmless.
  ::rename(current.c_str(), (dir / "hud.log.1").c_str());
}

std::expected<void, std::string> point_fd_at(int target, int file_fd) {
  if (::dup2(file_fd, target) < 0)
    return std::unexpected("dup2 → fd " + std::to_string(target) + ": " + std::strerror(errno));
  return {};
}

}  // namespace

std::uint64_t parse_max_bytes(const char* text) {
  if (!text) return kDefaultMaxBytes;
  std::string_view digits(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return kDefaultMaxBytes;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size() || value == 0) return kDefaultMaxBytes;
  return value;
}

std::expected<Outcome, std::string> init(const std::filesystem::path& log_dir) {
  if (!env_is_one("SVC_HUD_LOG_FORCE") && ::isatty(STDERR_FILENO)) return Outcome{Outcome::Kind::not_redirected, {}};

  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return std::unexpected("create " + log_dir.string() + ": " + ec.message());

  rotate_once(log_dir);

  auto path = log_dir / "hud.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("open " + path.string() + ": " + std::strerror(errno));

  // Lines already buffered by stdio belong to the old destination.
  std::fflush(stdout);
  std::fflush(stderr);
  for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
    if (auto pointed = point_fd_at(target, fd); !pointed) {
      ::close(fd);
      return std::unexpected(pointed.error());
    }
  }
  // `fd` stays open beside 1 and 2 for the life of the process.
  return Outcome{Outcome::Kind::redirected, path};
}

void run_setup_step(const shell::AppHandlePtr& app) {
  auto local = app->app_local_data_dir();
  if (!local) {
    fd_io::write_line(STDERR_FILENO, "[logsink] no app_local_data_dir: " + local.error());
    return;
  }
  auto outcome = init(*local / "logs");
  if (!outcome) {
    fd_io::write_line(STDERR_FILENO, "[logsink] init failed, logs stay on stderr: " + outcome.error());
    return;
  }
  if (outcome->kind == Outcome::Kind::redirected)
    fd_io::write_line(STDOUT_FILENO, "[logsink] capturing stdout+stderr → " + outcome->path.string());
}

}  // namespace logsink
