#pragma once
// The engine's two local HTTP calls: hand it a fresh access token, and make it reload its
// knowledge base. Both carry the per-run engine token in the query.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace sidecar_zarn {

using TokenReader = std::function<base::Result<std::optional<std::string>>()>;

// The access token goes only to a listener that belongs to `engine_pid` (or its descendants): a
// stranger holding the engine port must never receive it.
base::Result<base::Json> swap_token(const TokenReader& read_access_token, std::uint16_t port,
                                            const std::string& engine_token, int engine_pid);

base::Result<base::Json> reload_kb(std::uint16_t port, const std::string& engine_token,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace sidecar_zarn
