#pragma once
// The engine port: probing it, freeing it from a stale engine of an earlier run, and telling
// whether the process listening on it is the engine this app started.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace sidecar_zarn {

// Whether a TCP connection to 127.0.0.1:port opens within 200 ms.
bool tcp_ping(std::uint16_t port);

// The pids holding a socket that listens on the TCP port (IPv4 or IPv6), from /proc.
std::vector<int> listener_pids(std::uint16_t port);

// The parent pid of a process, from /proc; nothing when it is gone.
std::optional<int> parent_pid(int pid);

// Whether every listener on the port is `root` or one of its descendants (and there is one).
bool port_owned_by(std::uint16_t port, int root);

// Frees the port from a stale Bun before a launch: only a process whose command name is exactly
// "bun" is signalled (TERM, then KILL after 20 probes 100 ms apart); anything else is left alone.
void free_port(std::uint16_t port);

}  // namespace sidecar_zarn
