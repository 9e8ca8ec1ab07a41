// Fuzzes the daemon's command path: arbitrary bytes split into arbitrary reads go through the frame
// reader, and every body through the command decoder. A decoded command must survive a round trip
// through the encoder.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/frame.hpp"
#include "hud_ipc/messages.hpp"

namespace {
void check_round_trip(const hud_ipc::Command& c) {
  auto again = hud_ipc::decode_command(hud_ipc::encode_command(c));
  if (!again || again->index() != c.index()) __builtin_trap();
  if (auto* m = std::get_if<hud_ipc::cmd::Mute>(&c)) {
    const auto& n = std::get<hud_ipc::cmd::Mute>(*again);
    if (n.channel != m->channel || n.on != m->on) __builtin_trap();
  }
  if (auto* l = std::get_if<hud_ipc::cmd::Lang>(&c); l && std::get<hud_ipc::cmd::Lang>(*again).value != l->value)
    __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 23 + 1;  // how the bytes are split into reads
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);

  if (auto c = hud_ipc::decode_command(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
    check_round_trip(*c);

  base::FrameReader reader;
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    reader.feed(bytes.subspan(at, std::min(step, bytes.size() - at)));
    for (;;) {
      auto next = reader.next();
      if (!next) return 0;  // oversized: the reader stops here, as the daemon does
      if (!*next) break;
      if (auto c = hud_ipc::decode_command(**next)) check_round_trip(*c);
    }
  }
  return 0;
}
