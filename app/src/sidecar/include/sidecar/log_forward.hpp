#pragma once
// Forwarding a child's text stream as batched log lines: a line pump (its own thread) splits the
// pipe into lines and queues them; the forwarder echoes each line and sends batches of at most 32
// lines, or what arrived before 50 ms of quiet, or what is left when the pipe ends. The splitting
// and batching are pure; `forward_lines` is the thin threaded edge.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/fd.hpp"

namespace sidecar {

// Splits a byte stream into lines without their "\n" or "\r\n".
class LineSplitter {
 public:
  std::vector<std::string> feed(std::string_view chunk);
  // The last line when the stream ended without a line end.
  std::optional<std::string> finish();

 private:
  std::string m_partial;
};

using LogBatch = std::vector<std::string>;

class LogBatcher {
 public:
  static constexpr std::size_t max_lines = 32;
  LogBatcher() { m_lines.reserve(max_lines); }
  // The full batch once this line makes 32.
  std::optional<LogBatch> add(std::string line);
  // What is held, if anything (quiet period or end of stream).
  std::optional<LogBatch> flush();

 private:
  LogBatch m_lines;
};

struct ForwardSinks {
  std::function<void(const std::string& line)> echo;  // each line, as it arrives
  std::function<void(LogBatch)> emit;                  // each batch
};

// Reads `pipe` to its end (a read error or a line that is not valid UTF-8 also ends it), on a pump
// thread of its own, and forwards on the calling thread. Returns when everything is forwarded.
// Fails only when the pump thread cannot be started.
std::expected<void, std::string> forward_lines(process::Fd pipe, ForwardSinks sinks,
                                               std::chrono::milliseconds quiet = std::chrono::milliseconds(50));

}  // namespace sidecar
