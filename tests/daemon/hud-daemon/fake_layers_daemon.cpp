// sonavoxd over the scripted capture layers and a transport that only waits for the stop, so that
// tests can drive whole sessions through the real program's standard input and output.
// SONAVOXD_TEST_TRANSPORT=throwing_events runs the real transport instead, with an event sender
// that throws: a transport task that fails, as the fatal path must handle it.
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "hud_daemon/daemon.hpp"
#include "hud_transport/transport.hpp"
#include "platform_audio/fake_audio.hpp"

namespace {

hud_daemon::TransportEntry transport_with_throwing_events() {
  return [](hud_transport::TransportConfig config, std::shared_ptr<quern::FrameRing> ring,
            std::shared_ptr<hud_transport::TransportStats> stats, std::shared_ptr<quern::StopSignal> stop,
            std::shared_ptr<quern::RingSignal> ring_signal, hud_transport::EventSender) {
    hud_transport::EventSender failing = [](hud_transport::TransportEvent) -> boost::asio::awaitable<void> {
      throw std::runtime_error("injected transport failure");
      co_return;
    };
    return hud_transport::ws_connect_loop(std::move(config), std::move(ring), std::move(stats), std::move(stop),
                                          std::move(ring_signal), std::move(failing));
  };
}

}  // namespace

int main() {
  namespace fake = platform_audio::fake;
  const char* transport = std::getenv("SONAVOXD_TEST_TRANSPORT");
  const bool throwing = transport && std::string_view(transport) == "throwing_events";
  return hud_daemon::daemon_main(
      {.layers = fake::make_fake_layers(fake::steady_mic(), fake::steady_system()),
       .transport = throwing ? transport_with_throwing_events() : hud_daemon::idle_transport()});
}
