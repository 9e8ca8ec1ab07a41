// Runs one transport task on a two-thread runtime against the engine peer, recording its events and
// log lines. Every wait is bounded.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hud_log/log.hpp"
#include "hud_transport/transport.hpp"

namespace hud_transport {

// gtest finds these printers by argument-dependent lookup, so they have to stay in the namespace
// of the types they print.
inline void PrintTo(const WsStatus& s, std::ostream* os) {
  // Indexed by the enumerator's value, so the order here must follow WsStatus::State.
  const char* names[] = {"connected", "disconnected", "stt_ready"};
  *os << "WsStatus{" << names[static_cast<int>(s.state)] << ", " << s.url.value_or("(no url)") << "}";
}
inline void PrintTo(const WsError& e, std::ostream* os) { *os << "WsError{" << e.message << "}"; }
inline void PrintTo(const Transcript& t, std::ostream* os) {
  *os << "Transcript{" << t.is_final << ", " << t.chars << "}";
}

}  // namespace hud_transport

namespace hud_transport::testing {

using namespace std::chrono_literals;

// hud_log takes a plain function as its sink, so the captured lines live in one place per process.
class LogCapture {
 public:
  static void install() {
    // Colour is off because the tests search the lines for plain substrings such as "failures=1".
    hud_log::init(*hud_log::parse_filter("hud_transport=debug,info"), hud_log::Color::off);
    hud_log::set_sink(&LogCapture::sink);
    std::lock_guard lock(m());
    // Each TransportRun installs the capture again and so starts with an empty log. Tests that
    // count lines rely on this, and two runs alive at once would share and clear the same lines.
    lines().clear();
  }
  static std::vector<std::string> matching(std::string_view needle) {
    // The lock is held for the whole search and the matches are copied out, since the runtime
    // threads may still be logging.
    std::lock_guard lock(m());
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  static void sink(std::string_view line) {
    std::lock_guard lock(m());
    lines().emplace_back(line);
  }
  static std::mutex& m() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> all;
    return all;
  }
};

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TransportRun {
 public:
  static constexpr std::size_t kFrameBytes = 3840;

  TransportRun() {
    LogCapture::install();
    // The work guard keeps run() from returning while nothing has been spawned yet, so the threads
    // can start before start() is called.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~TransportRun() {
    // The order matters: the stop lets the task end by itself while the threads still serve it,
    // and only then is the runtime halted. If the task does not end within 5 s, io_.stop() still
    // makes run() return so that the joins can finish. The joins come before any member goes away,
    // because the handlers use `this`.
    stop->raise();
    wait_finished(5s);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // `inject` sees each event before it is recorded and may throw, as a failing sender would.
  void start(TransportConfig config, std::function<void(const TransportEvent&)> inject = {}) {
    // Runs on a runtime thread as part of the transport task. What `inject` throws comes out of
    // the transport's co_await, and that event is then not recorded. The captures live in the
    // closure and not in the coroutine frame, so the sender has to outlive each call.
    EventSender sender = [this, inject = std::move(inject)](TransportEvent e) -> boost::asio::awaitable<void> {
      if (inject) inject(e);
      {
        std::lock_guard lock(m_);
        events_.push_back(std::move(e));
      }
      changed_.notify_all();
      co_return;
    };
    // Asio passes the handler a null exception_ptr when the coroutine returns normally, which is
    // what failure() turns into "".
    boost::asio::co_spawn(io_, ws_connect_loop(std::move(config), ring, stats, stop, ring_signal, std::move(sender)),
                          [this](std::exception_ptr e) {
                            {
                              std::lock_guard lock(m_);
                              finished_ = true;
                              failure_ = e;
                            }
                            changed_.notify_all();
                          });
  }

  // What the bridge does: push, count, signal.
  void push_frame(std::uint64_t seq, std::int64_t captured_at) {
    // Each byte is the low eight bits of seq, so the fill repeats after 256 frames.
    std::vector<std::uint8_t> bytes(kFrameBytes, static_cast<std::uint8_t>(seq));
    ring->push(quern::PcmFrame{quern::SharedBytes(std::move(bytes)), seq, captured_at});
    stats->ring_occupancy.fetch_add(1, std::memory_order_relaxed);
    ring_signal->notify_one();
  }

  std::vector<TransportEvent> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  template <class Pred>
  bool wait_events(Pred done, std::chrono::milliseconds limit = 5s) {
    // `done` runs with m_ held and gets the event list directly. It must not call events(),
    // finished() or failure(), which would lock the same non-recursive mutex again.
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
  }
  bool wait_finished(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, limit, [&] { return finished_; });
  }
  bool finished() {
    std::lock_guard lock(m_);
    return finished_;
  }
  // What the task ended with: "" when it ended normally, else the text of what it threw.
  std::string failure() {
    std::lock_guard lock(m_);
    if (!failure_) return "";
    try {
      // Rethrowing is the way to get at the text, as an exception_ptr gives no direct access to
      // what it holds.
      std::rethrow_exception(failure_);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "?";
    }
  }

  std::shared_ptr<quern::FrameRing> ring = std::make_shared<quern::FrameRing>(512);
  std::shared_ptr<TransportStats> stats = std::make_shared<TransportStats>();
  std::shared_ptr<quern::StopSignal> stop = std::make_shared<quern::StopSignal>();
  std::shared_ptr<quern::RingSignal> ring_signal = std::make_shared<quern::RingSignal>();

 private:
  // The hint of 2 matches the two threads started in the constructor. io_ must be declared before
  // work_, whose initialiser uses it.
  boost::asio::io_context io_{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<TransportEvent> events_;
  bool finished_ = false;
  std::exception_ptr failure_;
};

inline std::size_t count_errors(const std::vector<TransportEvent>& events) {
  std::size_t n = 0;
  for (auto& e : events) n += std::holds_alternative<WsError>(e);
  return n;
}

inline std::size_t count_state(const std::vector<TransportEvent>& events, WsStatus::State state) {
  std::size_t n = 0;
  for (auto& e : events)
    if (auto* s = std::get_if<WsStatus>(&e); s && s->state == state) ++n;
  return n;
}

}  // namespace hud_transport::testing
