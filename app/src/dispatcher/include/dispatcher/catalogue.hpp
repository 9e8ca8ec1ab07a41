#pragma once
// The catalogue of the app's own commands: one table of (name, sync or async, handler), where each
// handler declares the parameters it decodes. Matching and dispatch both derive from that table
// (src/catalogue.cpp); nothing else lists the commands.
//
// Matching is exact (case-sensitive, whole string), allocation-free and looks only at the names of
// the same byte length.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace dispatcher {

// Sync commands run inside the dispatcher call; async ones as a task on the async runtime, and
// `long_wait` ones (async commands that wait seconds on a device or on the network) on a thread of
// their own, so that they never hold the runtime's few shared workers.
enum class Runs : std::uint8_t { sync, async, long_wait };

// One call as a handler sees it. The app is held weakly: an async command that outlives the event
// loop must not be what keeps the app (and its GTK objects) alive on a worker thread.
struct Call {
  std::string_view name;
  const shell::Json& args;
  const std::string& window_label;
  std::weak_ptr<shell::AppHandle> app;
};

using Reply = std::expected<shell::Json, std::string>;
using Handler = Reply (*)(const Call&);

struct Command {
  std::string_view name;
  Runs runs;
  Handler handler;
};

// Every command, in the catalogue's order.
std::span<const Command> catalogue() noexcept;

// The command named exactly `name`, else nullptr (no prefix, alias or case folding).
const Command* match_command(std::string_view name) noexcept;

}  // namespace dispatcher
