#include "hud_daemon/daemon.hpp"

namespace hud_daemon {

TransportEntry default_transport() {
#ifdef SONAVOX_HAVE_WS_TRANSPORT
  return [](auto... args) { return hud_transport::ws_connect_loop(std::move(args)...); };
#else
  return idle_transport();
#endif
}

}  // namespace hud_daemon
