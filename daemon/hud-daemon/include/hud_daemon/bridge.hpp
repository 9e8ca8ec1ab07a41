// The bridge moves the mixer's frames into the transport's send ring without ever holding the
// mixer up; the heartbeat reports the session's loss and queue counters.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "hud_ipc/messages.hpp"
#include "hud_transport/transport.hpp"
#include "quern_core/channel.hpp"
#include "quern_core/pcm_frame.hpp"
#include "quern_core/signals.hpp"

namespace hud_daemon {

struct SessionSlot;

// Pushes one frame into a ring that keeps the newest frames: when the ring is full the oldest is
// taken out and counted, but only if it was really taken (the transport may empty the ring in
// between). Returns whether the new frame went in.
bool push_keeping_newest(quern::FrameRing& ring, hud_transport::TransportStats& stats, quern::PcmFrame frame);

boost::asio::awaitable<void> relay_pcm_to_ring(quern::Receiver<quern::PcmFrame> pcm,
                                               std::shared_ptr<quern::FrameRing> ring,
                                               std::shared_ptr<hud_transport::TransportStats> stats,
                                               std::shared_ptr<quern::RingSignal> ring_signal);

boost::asio::awaitable<void> heartbeat_task(std::chrono::milliseconds period, std::shared_ptr<SessionSlot> slot,
                                            quern::Sender<hud_ipc::Event> events);

}  // namespace hud_daemon
