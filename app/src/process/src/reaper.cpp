// The one reaper thread: children their owners gave up on (or let run on) are reaped here once
// they have ended, so none stays a zombie.
#include "process/child.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <list>
#include <mutex>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>

namespace process {
namespace {

using namespace std::chrono_literals;

struct Orphan {
  int pid;
  Fd pidfd;
};

struct Reaper {
  std::mutex mutex;
  std::condition_variable added;
  std::list<Orphan> orphans;
  bool started = false;
};

// Leaked on purpose: the thread runs until the process ends.
Reaper& reaper() {
  static auto* instance = new Reaper;
  return *instance;
}

bool reaped(const Orphan& orphan) {
  siginfo_t info{};
  int rc = ::waitid(P_PID, static_cast<id_t>(orphan.pid), &info, WEXITED | WNOHANG);
  // ECHILD: someone reaped it already (or it was never ours to wait for).
  return rc == 0 ? info.si_pid != 0 : errno != EINTR;
}

void run_reaper() {
  auto& r = reaper();
  std::unique_lock lock(r.mutex);
  for (;;) {
    r.added.wait(lock, [&] { return !r.orphans.empty(); });
    std::erase_if(r.orphans, reaped);
    // Polled: the list is short-lived and a killed child ends within milliseconds.
    r.added.wait_for(lock, 50ms);
  }
}

}  // namespace

void Child::hand_to_reaper(bool kill) noexcept {
  if (m_pid <= 0 || m_reaped) return;
  if (kill) (void)this->kill();
  close_pipes();
  Orphan orphan{std::exchange(m_pid, -1), std::move(m_pidfd)};
  auto& r = reaper();
  std::lock_guard lock(r.mutex);
  if (!r.started) {
    try {
      std::thread(run_reaper).detach();
      r.started = true;
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "[process] cannot start the reaper thread: %s\n", e.what());
    }
  }
  if (!r.started) {
    // Without the thread a killed child is reaped here (it ends at once); one left running is not
    // waited for.
    if (kill) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(orphan.pid), &info, WEXITED) != 0 && errno == EINTR) {
      }
    }
    return;
  }
  r.orphans.push_back(std::move(orphan));
  r.added.notify_one();
}

void reap_when_done(Child child) { child.hand_to_reaper(false); }

}  // namespace process
