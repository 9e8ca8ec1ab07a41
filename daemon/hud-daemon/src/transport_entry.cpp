/*
 * Wraps the WebSocket connect loop as a callable that moves its arguments in.
 */
#include "hud_daemon/daemon.hpp"
#include "hud_transport/transport.hpp"

namespace hud_daemon {

TransportEntry default_transport() {
  return [](auto... args) { return hud_transport::ws_connect_loop(std::move(args)...); };
}

}  // namespace hud_daemon
