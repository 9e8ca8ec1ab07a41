/*
 * Runs libpulse's threaded main loop with one context on it, and turns the callback-driven API
 * into blocking calls with deadlines. A caller takes a Lock, starts something asynchronous and
 * sits in wait_until, which gives the lock up while it sleeps; callbacks on the loop thread wake
 * it to test its condition again. Methods that take a Lock reference use it as proof that the
 * caller holds the loop's lock. Repeated calls to connect() are cheap: a ready context is kept,
 * one in another state is replaced.
 */
#include "platform_pulse/pulse_loop.hpp"

#include <algorithm>
#include <pulse/timeval.h>

namespace platform_pulse {

PulseError pulse_error(int code, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += pa_strerror(code);
  return {code, std::move(text)};
}

// libpulse forbids taking this lock on the loop thread, so callbacks, which already run with it
// held, must not create a Lock.
PulseLoop::Lock::Lock(PulseLoop& loop) : m_(loop.loop_) { pa_threaded_mainloop_lock(m_); }
PulseLoop::Lock::~Lock() { pa_threaded_mainloop_unlock(m_); }

PulseLoop::PulseLoop(LoopOptions options, pa_threaded_mainloop* loop)
    : options_(std::move(options)), loop_(loop) {}

std::expected<std::unique_ptr<PulseLoop>, PulseError> PulseLoop::create(LoopOptions options) {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  if (!loop) return std::unexpected(PulseError{PA_ERR_INTERNAL, "pulse: cannot create main loop"});
  pa_threaded_mainloop_set_name(loop, "hud-pulse-loop");
  // From here self owns the loop, so a failed start below frees it through the destructor.
  std::unique_ptr<PulseLoop> self(new PulseLoop(std::move(options), loop));
  if (pa_threaded_mainloop_start(loop) < 0) {
    return std::unexpected(PulseError{PA_ERR_INTERNAL, "pulse: cannot start main loop thread"});
  }
  return self;
}

PulseLoop::~PulseLoop() {
  {
    // The inner scope releases the lock before the stop below, which joins the loop thread; that
    // thread needs the lock to finish, so holding it would deadlock.
    Lock lock(*this);
    drop_context(lock);
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseLoop::drop_context(const Lock&) {
  if (!context_) return;
  // Cleared first, because disconnecting changes the state and would otherwise call back into this
  // object.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

bool PulseLoop::context_ready(const Lock&) const {
  return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

int PulseLoop::last_error(const Lock&) const {
  return context_ ? pa_context_errno(context_) : PA_ERR_CONNECTIONTERMINATED;
}

void PulseLoop::on_context_state(pa_context*, void* self) { static_cast<PulseLoop*>(self)->wake(); }

std::expected<void, PulseError> PulseLoop::connect(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Lock lock(*this);
  if (context_ready(lock)) return {};
  drop_context(lock);

  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), options_.client_name.c_str());
  if (!context_) return std::unexpected(PulseError{PA_ERR_INTERNAL, "pulse: cannot create context"});
  pa_context_set_state_callback(context_, &PulseLoop::on_context_state, this);
  // A null server name lets libpulse pick its default server.
  const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // The error code lives in the context, so it is read before the context is dropped.
    auto error = pulse_error(pa_context_errno(context_), "pulse connect");
    drop_context(lock);
    return std::unexpected(std::move(error));
  }

  const bool settled = wait_until(lock, deadline, [this] {
    const auto state = pa_context_get_state(context_);
    return !PA_CONTEXT_IS_GOOD(state) || state == PA_CONTEXT_READY;
  });
  if (!settled) {
    drop_context(lock);
    return std::unexpected(PulseError{PA_ERR_TIMEOUT, "pulse connect: timed out"});
  }
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
    auto error = pulse_error(pa_context_errno(context_), "pulse connect");
    drop_context(lock);
    return std::unexpected(std::move(error));
  }
  return {};
}

namespace {
void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
  // Runs on the loop thread; the 0 means it does not wait for the sleeper to acknowledge the
  // signal.
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
}  // namespace

bool PulseLoop::wait_until(const Lock&, std::chrono::steady_clock::time_point deadline,
                           const std::function<bool()>& done) {
  if (done()) return true;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;

  // The loop's wait has no time limit; a timer on the loop itself wakes us at the deadline. Its
  // clock is the wall clock, so it is re-armed from the steady clock after every wake-up.
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  auto wall_deadline = [&] {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    struct timeval when {};
    pa_gettimeofday(&when);
    // With 250 ms left this gives the wall clock plus 250000 us. A passed deadline is clamped to
    // 0, since a negative count would turn into a huge unsigned one.
    pa_timeval_add(&when, static_cast<pa_usec_t>(std::max<int64_t>(usec, 0)));
    return when;
  };
  struct timeval when = wall_deadline();
  pa_time_event* timer = api->time_new(api, &when, &on_deadline, loop_);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    pa_threaded_mainloop_wait(loop_);
    when = wall_deadline();
    api->time_restart(timer, &when);
  }
  api->time_free(timer);
  // Tested once more, so a condition that became true just as time ran out still counts as
  // success.
  return done();
}

}  // namespace platform_pulse
