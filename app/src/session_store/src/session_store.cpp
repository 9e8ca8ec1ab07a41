/*
 * Appends call records to per-session files and reads the turn lines back. Each command hands the
 * shell's data folder and the raw session id to append_record or load_turns, which sanitise the id
 * first, so only the sanitised form becomes part of a path. Writing creates the folders and
 * tightens their modes before the file is opened; reading creates nothing. No state is kept in
 * memory between calls, and each call opens and closes its own descriptor.
 */
#include "session_store/session_store.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utf8.hpp"

namespace session_store {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kMaxIdLength = 80;

std::string system_error_text(int error) { return std::strerror(error); }

struct RecordNames {
  std::string_view command, file, write_prefix;
};

RecordNames names_of(Record kind) {
  if (kind == Record::turn) return {"persist_turn", "turns.jsonl", "write turn: "};
  return {"persist_transcript", "transcript.jsonl", "write transcript: "};
}

// Creates `dir` (0700) when missing and tightens a folder left looser by an earlier run.
Result<void> make_private_dir(const fs::path& dir) {
  // EEXIST is fine for a folder, but mkdir also gives it when a plain file has the name, hence the
  // S_ISDIR test below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(system_error_text(errno));
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(system_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(system_error_text(ENOTDIR));
  // Any group or other bit triggers the change: 0755 & 077 is 055, so the folder becomes 0700; one
  // already at 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

Result<fs::path> make_session_dir(const fs::path& data_dir, const std::string& id) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected("create session dir: " + ec.message());
  auto sessions = data_dir / "sessions";
  // Parent first, since mkdir makes one level at a time. Both levels get the private mode, whereas
  // data_dir itself is created with default permissions.
  for (const auto& dir : {sessions, sessions / id})
    if (auto made = make_private_dir(dir); !made) return std::unexpected("create session dir: " + made.error());
  return sessions / id;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

std::string sanitize_session_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    // Counts kept characters, not input ones. "../a b" gives "ab", with no dot or slash left to
    // climb out of the folder.
    if (out.size() == kMaxIdLength) break;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) out += c;
  }
  return out;
}

std::vector<std::string> split_record_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a "\r" before a "\n" goes: "a\r\n\r\nb\r" gives "a" and "b\r", the blank line being
    // dropped.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<std::string> append_record(const Result<fs::path>& app_data_dir, Record kind, std::string_view session_id,
                                  std::string_view text) {
  auto names = names_of(kind);
  auto id = sanitize_session_id(session_id);
  // An empty id would make the path the sessions folder itself, so it is refused before anything
  // is created.
  if (id.empty()) return std::unexpected(std::string(names.command) + ": empty session_id after sanitize");
  if (!app_data_dir) return std::unexpected("app_data_dir: " + app_data_dir.error());
  auto dir = make_session_dir(*app_data_dir, id);
  if (!dir) return std::unexpected(dir.error());

  auto path = *dir / names.file;
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected("open " + std::string(names.file) + ": " + system_error_text(errno));
  // A file created looser by an earlier build is closed to others before more is added to it.
  struct stat st{};
  // The 0600 given to open applies only when it creates the file, so an existing one is masked
  // here: 0644 & 0700 is 0600.
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd.get(), st.st_mode & 0700);
  // One write per record, so concurrent appenders never interleave inside a line.
  std::string line(text);
  if (!line.ends_with('\n')) line += '\n';
  if (auto written = write_all(fd.get(), line); !written)
    return std::unexpected(std::string(names.write_prefix) + written.error());
  return base::utf8_lossy(path.native());
}

Result<std::vector<std::string>> load_turns(const Result<fs::path>& app_data_dir, std::string_view session_id) {
  auto id = sanitize_session_id(session_id);
  if (id.empty()) return std::unexpected(std::string("load_persisted_turns: empty session_id after sanitize"));
  if (!app_data_dir) return std::unexpected("app_data_dir: " + app_data_dir.error());
  auto path = *app_data_dir / "sessions" / id / "turns.jsonl";
  struct stat st{};
  // A failed stat is taken as no turns yet, not as an error; later failures to open or read are
  // reported.
  if (::stat(path.c_str(), &st) != 0) return std::vector<std::string>{};

  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected("read turns.jsonl: " + system_error_text(errno));
  std::string text;
  // Only a hint: the loop reads until end of file, so lines appended since the stat are picked up
  // too.
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    auto n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("read turns.jsonl: " + system_error_text(errno));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // One bad byte fails the whole load, so no partial list is returned.
  if (!base::valid_utf8(text))
    return std::unexpected(std::string("read turns.jsonl: stream did not contain valid UTF-8"));
  return split_record_lines(text);
}

Result<Json> persist_turn(const shell::AppHandlePtr& app, const std::string& session_id, const std::string& turn_json) {
  // The folder result goes in unchecked; append_record turns its error into the message, after the
  // id check.
  auto path = append_record(app->app_data_dir(), Record::turn, session_id, turn_json);
  if (!path) return std::unexpected(path.error());
  return Json(std::move(*path));
}

Result<Json> persist_transcript(const shell::AppHandlePtr& app, const std::string& session_id,
                                const std::string& line_json) {
  auto path = append_record(app->app_data_dir(), Record::transcript, session_id, line_json);
  if (!path) return std::unexpected(path.error());
  return Json(std::move(*path));
}

Result<Json> load_persisted_turns(const shell::AppHandlePtr& app, const std::string& session_id) {
  auto lines = load_turns(app->app_data_dir(), session_id);
  if (!lines) return std::unexpected(lines.error());
  return Json(std::move(*lines));
}

}  // namespace session_store
