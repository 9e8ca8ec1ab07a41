#pragma once
// What every party that talks to the answer engine needs to know: the per-run engine token and the
// engine's port. The engine gets both through its environment, the audio daemon through
// SVC_ZARN_WS_TOKEN and its default address, the page through the display address.

#include <cstdint>
#include <string>

namespace zarn_ws_token {

// The per-run engine token: `ZARN_WS_TOKEN` when set and not empty, else 32 random bytes as 64
// lower-case hex digits. Made once (the first caller on any thread), then written into the process
// environment so that every child started later inherits the same value.
const std::string& token();

// `ZARN_BUN_PORT` as a decimal u16 (optional leading "+"), else 3737. Read afresh on every call.
std::uint16_t bun_port();

}  // namespace zarn_ws_token
