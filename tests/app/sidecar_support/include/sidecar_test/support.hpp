/*
 * Shared helpers for the sidecar tests: they locate build products, change process-wide state for
 * a scope, and wait on or count what the code under test did. Environment variables and standard
 * error belong to the whole process, so the types that change them save the old state on
 * construction and put it back on destruction. Objects of one such type that overlap must
 * therefore end in reverse order of creation, as nested local variables do.
 */
#pragma once
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "shell/testing/fake_app.hpp"
#include "test_support/temp_dir.hpp"

namespace sidecar_test {

using namespace std::chrono_literals;

// The environment overrides the path compiled in. A variable that is set but empty still counts
// and gives an empty path.
inline std::filesystem::path build_dir() {
  const char* dir = std::getenv("SONAVOX_BUILD_DIR");
  return dir ? dir : SONAVOX_TEST_BUILD_DIR;
}
inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("SONAVOX_SOURCE_DIR");
  return dir ? dir : SONAVOX_TEST_SOURCE_DIR;
}
inline std::string fake_daemon() { return (build_dir() / "tools/fake-daemon/fake-daemon").string(); }

// A value of nullopt removes the variable for the scope, which differs from setting it to an empty
// string.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    // The old value is copied before the change, because setenv or unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(m_name.c_str())) m_old = old;
    if (value)
      ::setenv(m_name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(m_name.c_str());
  }
  // A copy would restore the same variable a second time, at some later point.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (m_old)
      ::setenv(m_name.c_str(), m_old->c_str(), 1);
    else
      ::unsetenv(m_name.c_str());
  }

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

// Polls `done` every 10 ms, at most `limit`.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Records the waits instead of sleeping them (a short real pause keeps loops from spinning).
class RecordingSleeper {
 public:
  void operator()(std::chrono::milliseconds d) {
    {
      // The lock ends before the pause, so waits() can read the list while another thread sleeps.
      std::lock_guard lock(m_mutex);
      m_waits.push_back(d);
    }
    std::this_thread::sleep_for(1ms);
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(m_mutex);
    return m_waits;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::chrono::milliseconds> m_waits;
};

// The string payloads of one event, in order.
inline std::vector<std::string> payloads(const shell::testing::FakeApp& app, std::string_view event) {
  std::vector<std::string> out;
  // get throws if a payload is not a JSON string.
  for (auto& e : app.emitted(event)) out.push_back(e.payload.get<std::string>());
  return out;
}

inline std::size_t count_containing(const std::vector<std::string>& items, std::string_view needle) {
  std::size_t n = 0;
  // Each item adds 0 or 1, however often the needle occurs in it.
  for (auto& s : items) n += s.find(needle) != std::string::npos;
  return n;
}

// How often `what` occurs in `text` (a log line's text, counted through a captured log).
inline std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Standard error of this process, captured into a file while the object lives.
class CapturedStderr {
 public:
  CapturedStderr() {
    // Text buffered earlier must go to the old target before descriptor 2 is redirected.
    std::fflush(stderr);
    m_saved = ::dup(2);
    std::string templ = (std::filesystem::temp_directory_path() / "sonavox-stderr.XXXXXX").string();
    // mkstemp replaces the X characters in place, so the path is taken from templ only afterwards.
    int fd = ::mkstemp(templ.data());
    m_path = templ;
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() {
    // Flushed while descriptor 2 still points at the file, so captured text does not spill into
    // the restored stream.
    std::fflush(stderr);
    ::dup2(m_saved, 2);
    ::close(m_saved);
    std::filesystem::remove(m_path);
  }
  std::string text() const {
    std::fflush(stderr);
    // A separate open has its own offset, so reading does not move the position where capture
    // continues.
    std::FILE* f = std::fopen(m_path.c_str(), "r");
    std::string out;
    char buf[4096];
    for (std::size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    if (f) std::fclose(f);
    return out;
  }

 private:
  int m_saved = -1;
  std::filesystem::path m_path;
};

inline bool process_alive(int pid) {
  // A zombie still counts as gone: read its state.
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char buf[512] = {};
  std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string stat(buf);
  // The command name may itself contain parentheses or spaces, so the last ')' marks its end. In
  // "42 (sh) Z" that is index 6, and the state letter is at index 8.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace sidecar_test
