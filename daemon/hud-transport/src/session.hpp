// One connection of the transport, from the URL to the end of its pump.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "hud_transport/transport.hpp"

namespace hud_transport::detail {

struct SessionInputs {
  const TransportConfig& config;
  quern::FrameRing& ring;
  TransportStats& stats;
  quern::StopSignal& stop;
  quern::RingSignal& ring_signal;
  const EventSender& events;
};

// g++ 12 frees a class-type temporary made inside a co_await expression while the awaited
// coroutine still owns a copy of it (a use after free). Events are therefore built as named
// locals by the caller and moved from here, never passed as temporaries.
inline boost::asio::awaitable<void> send_event(const SessionInputs& in, TransportEvent& event) {
  auto send = in.events(std::move(event));
  co_await std::move(send);
}

enum class SessionEnd {
  finished,   // the pump ended by the stop or by the engine's close: report "disconnected"
  abandoned,  // the stop came while connecting: end quietly, nothing was announced
};

// Must run on a strand. The error is the full text of the failure ("connect: ...", "url: ...",
// "timeout: ..."). `failures` is set to 0 once a connection is established.
boost::asio::awaitable<std::expected<SessionEnd, std::string>> ws_session(const SessionInputs& in,
                                                                         std::uint32_t& failures);

}  // namespace hud_transport::detail
