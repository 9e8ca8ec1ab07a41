#pragma once
// One PulseAudio connection: a threaded main loop and the context on it.
//
// Thread rules:
//  - Public methods of PulseLoop (other than those taking a Lock&) are called from ordinary threads,
//    never from a PulseAudio callback and never while holding the loop lock.
//  - Every libpulse callback of this library runs on the loop's own thread with the loop lock held.
//    Such callbacks must not block, must not wait on the loop, and must not call public methods here.
//  - Code that touches pa_context or pa_stream objects from another thread holds a Lock.
//
// A context that fails (the server died or restarted) is not repaired in place: the next connect()
// drops it and builds a fresh one, so callers that rebuild their streams reconnect as a matter of
// course.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace platform_pulse {

// A PulseAudio failure: the library's error code (PA_ERR_*, 0 when the failure is ours) and a
// sentence for logs.
struct PulseError {
  int code = 0;
  std::string text;
};

// Builds a PulseError from a code, with pa_strerror's text after `what`: "connect: Connection refused".
PulseError pulse_error(int code, std::string_view what);

struct LoopOptions {
  std::string server;  // empty: the default server (PULSE_SERVER, then $XDG_RUNTIME_DIR/pulse/native)
  std::string client_name = "sonavoxd";
};

class PulseLoop {
 public:
  // Holds the loop lock for its lifetime. Not reentrant; never taken on the loop's own thread.
  class Lock {
   public:
    explicit Lock(PulseLoop& loop);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* m_;
  };

  // Starts the loop thread; does not connect yet.
  static std::expected<std::unique_ptr<PulseLoop>, PulseError> create(LoopOptions options);
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  // Makes sure the context is ready: keeps a ready one, else drops it and connects a new one,
  // waiting at most `timeout`. Never spawns a server.
  std::expected<void, PulseError> connect(std::chrono::milliseconds timeout);

  // Both require the lock. context() is null before the first connect().
  pa_context* context(const Lock&) const { return context_; }
  pa_threaded_mainloop* mainloop() const { return loop_; }
  bool context_ready(const Lock&) const;

  // Waits, with the lock held, until done() is true or the deadline passes. Callbacks that change
  // what done() reads must call wake(). Returns done().
  bool wait_until(const Lock& lock, std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& done);

  // Wakes the waiters of wait_until; called from loop callbacks.
  void wake() { pa_threaded_mainloop_signal(loop_, 0); }

  // The error code the context last reported, with the lock held.
  int last_error(const Lock&) const;

 private:
  explicit PulseLoop(LoopOptions options, pa_threaded_mainloop* loop);
  void drop_context(const Lock&);
  static void on_context_state(pa_context* c, void* self);

  LoopOptions options_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace platform_pulse
