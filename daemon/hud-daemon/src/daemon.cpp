#include "hud_daemon/daemon.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <thread>
#include <vector>

#include "hud_daemon/bridge.hpp"
#include "hud_daemon/fatal.hpp"
#include "hud_daemon/stdio.hpp"
#include "hud_log/log.hpp"

namespace hud_daemon {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr auto T = hud_log::target::daemon;
constexpr unsigned kRuntimeWorkers = 1;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

struct Runtime {
  asio::any_io_executor workers;
  asio::any_io_executor writer;  // its own thread: a blocked standard output holds up nothing else
};

void run_daemon(const Runtime& rt, DaemonOptions& o) {
  hud_log::info(T, "service booting", {{"version", kVersion}});

  StdinCommandReader reader(o.stdin_fd);
  auto [events, events_rx] = quern::make_channel<hud_ipc::Event>(256);
  auto written = std::make_shared<quern::StopSignal>();
  asio::co_spawn(rt.writer, stdout_event_writer(std::move(events_rx), o.stdout_fd, written),
                 end_process_on_failure("event writer", {"audio", std::nullopt}));
  auto send = [&events](hud_ipc::Event e) { (void)events.blocking_send(std::move(e)); };

  send(hud_ipc::ev::Ready{std::string(kVersion)});
  send(hud_ipc::sidecar_state("idle"));

  SessionControl sessions(SessionDeps{rt.workers, o.layers, o.transport, o.env, events});
  bool gaze = gaze_enabled(o.env);
  asio::co_spawn(rt.workers, heartbeat_task(heartbeat_period(o.env), sessions.slot(), events),
                 end_process_on_failure("heartbeat", {"audio", events}));

  for (;;) {
    auto next = reader.next();
    if (auto* cmd = std::get_if<hud_ipc::Command>(&next)) {
      std::visit(Overloaded{
                     [&](const hud_ipc::cmd::Start&) { sessions.start(); },
                     [&](const hud_ipc::cmd::Stop&) { sessions.stop(); },
                     [&](const hud_ipc::cmd::Mute& m) { sessions.mute(m.channel, m.on); },
                     [&](const hud_ipc::cmd::Lang& l) {
                       hud_log::info(T, "lang (advisory)", {{"value", l.value}});
                     },
                     [&](const hud_ipc::cmd::Ping&) { send(hud_ipc::ev::Pong{}); },
                     [&](const hud_ipc::cmd::GazeOn&) {
                       send(hud_ipc::ev::GazeToggle{true, !gaze});
                       gaze = true;
                     },
                     [&](const hud_ipc::cmd::GazeOff&) {
                       send(hud_ipc::ev::GazeToggle{false, gaze});
                       gaze = false;
                     },
                 },
                 *cmd);
      continue;
    }
    if (std::holds_alternative<EndOfInput>(next)) hud_log::info(T, "stdin EOF — parent gone, shutting down");
    else
      hud_log::error(T, "stdin read error; shutting down", {hud_log::Field::raw("e", std::get<ReadError>(next).debug)});
    break;
  }

  sessions.end_for_shutdown();
  send(hud_ipc::ev::Shutdown{});
  std::this_thread::sleep_for(50ms);
  // The pause is usually enough; a slow reader still gets the last event, within a bound.
  written->wait_blocking_for(1s);
}

}  // namespace

TransportEntry idle_transport() {
  return [](hud_transport::TransportConfig, std::shared_ptr<quern::FrameRing>,
            std::shared_ptr<hud_transport::TransportStats>, std::shared_ptr<quern::StopSignal> stop,
            std::shared_ptr<quern::RingSignal>,
            hud_transport::EventSender) -> asio::awaitable<void> { co_await stop->wait(); };
}

int daemon_main(DaemonOptions options) {
  ::signal(SIGPIPE, SIG_IGN);
  hud_log::init(hud_log::filter_from_env(std::getenv("SVC_LOG")), hud_log::color_from_env(std::getenv("NO_COLOR")));
  if (!options.env) options.env = process_env();
  if (!options.transport) options.transport = default_transport();

  // The runtime carries one 20 ms frame at a time through the bridge and the transport, plus a
  // heartbeat: a single worker does that with one wake-up per frame, where a worker per processor
  // handed every frame from thread to thread and woke several of them for each.
  const unsigned n = kRuntimeWorkers;
  std::optional<asio::io_context> io;
  std::optional<asio::thread_pool> writer;
  std::vector<std::thread> workers;
  try {
    io.emplace(static_cast<int>(n));
    writer.emplace(1);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Error: Os { code: %d, message: \"%s\" }\n", e.code().value(), e.code().message().c_str());
    return 1;
  }
  auto guard = asio::make_work_guard(*io);
  try {
    for (unsigned i = 0; i < n; ++i)
      workers.emplace_back([&io] {
        pthread_setname_np(pthread_self(), "sonavoxd-rt");
        io->run();
      });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Error: Os { code: %d, message: \"%s\" }\n", e.code().value(), e.code().message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }

  asio::post(*writer, [] { pthread_setname_np(pthread_self(), "sonavoxd-events"); });
  run_daemon(Runtime{io->get_executor(), writer->get_executor()}, options);

  // Tasks still running (writer, heartbeat, transport, bridge) and threads winding down (a mixer)
  // end with the process; running destructors here would race them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace hud_daemon
