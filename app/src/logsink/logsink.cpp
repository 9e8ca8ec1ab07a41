#include "logsink/logsink.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fd_io/fd_io.hpp"
#include "private_files/private_files.hpp"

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
  // A failure leaves the log growing, which is harmless.
  private_files::rotate_if_larger(dir / "hud.log", private_files::log_max_bytes(std::getenv("SVC_HUD_LOG_MAX_BYTES")));
}

std::expected<void, std::string> point_fd_at(int target, int file_fd) {
  if (::dup2(file_fd, target) < 0)
    return std::unexpected("dup2 → fd " + std::to_string(target) + ": " + std::strerror(errno));
  return {};
}

}  // namespace

std::expected<Outcome, std::string> init(const std::filesystem::path& log_dir) {
  if (!env_is_one("SVC_HUD_LOG_FORCE") && ::isatty(STDERR_FILENO)) return Outcome{Outcome::Kind::not_redirected, {}};

  if (auto made = private_files::make_private_dir(log_dir); !made)
    return std::unexpected("create " + log_dir.string() + ": " + made.error());

  rotate_once(log_dir);

  auto path = log_dir / "hud.log";
  auto file = private_files::open_private(path, private_files::Open::append);
  if (!file) return std::unexpected("open " + path.string() + ": " + file.error());
  int fd = file->release();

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
