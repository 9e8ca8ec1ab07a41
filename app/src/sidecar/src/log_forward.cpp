/*
 * Turns a pipe's bytes into echoed lines and batches, using two threads that share one queue. The
 * detached pump reads, splits and checks lines, then queues them; the calling thread takes
 * whatever has gathered, echoes it and feeds the batcher. The pump marks the end only after its
 * last push, so the forwarder stops once the queue is empty and that mark is set.
 */
#include "sidecar/log_forward.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace sidecar {

std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = chunk.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    m_partial.append(chunk.substr(start, nl - start));
    // Checked on the joined text, because the line end may straddle two chunks: "ab\r" then "\ncd"
    // yields "ab" and keeps "cd".
    if (!m_partial.empty() && m_partial.back() == '\r') m_partial.pop_back();
    lines.push_back(std::move(m_partial));
    m_partial.clear();
  }
  m_partial.append(chunk.substr(start));
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  if (m_partial.empty()) return std::nullopt;
  return std::exchange(m_partial, {});
}

std::optional<LogBatch> LogBatcher::add(std::string line) {
  m_lines.push_back(std::move(line));
  if (m_lines.size() < max_lines) return std::nullopt;
  return flush();
}

std::optional<LogBatch> LogBatcher::flush() {
  if (m_lines.empty()) return std::nullopt;
  LogBatch out = std::move(m_lines);
  // The move took the storage along, so the reservation has to be made again.
  m_lines = {};
  m_lines.reserve(max_lines);
  return out;
}

namespace {

// The queue between the pump and the forwarder. Unbounded: a pipe's producer is throttled by the
// kernel buffer already, and dropping log lines would hide the cause of a crash.
struct LineQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> lines;
  bool pump_done = false;
  bool reader_gone = false;
};

// Lines of one read are queued together, so a burst reaches the forwarder as one piece and the
// quiet-period flush cannot split it.
bool push_lines(LineQueue& queue, std::vector<std::string> lines) {
  bool valid = true;
  auto bad = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return !base::valid_utf8(l); });
  // Lines ahead of the first invalid one are still delivered; with a, b, bad, c the queue gets a
  // and b, and false tells the pump to stop.
  if (bad != lines.end()) {
    lines.erase(bad, lines.end());
    valid = false;
  }
  std::lock_guard lock(queue.mutex);
  if (queue.reader_gone) return false;
  for (auto& line : lines) queue.lines.push_back(std::move(line));
  queue.ready.notify_one();
  return valid;
}

void pump(process::Fd pipe, std::shared_ptr<LineQueue> queue) {
  LineSplitter splitter;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      if (auto last = splitter.finish()) push_lines(*queue, {std::move(*last)});
      break;
    }
    if (!push_lines(*queue, splitter.feed(std::string_view(buf, static_cast<std::size_t>(n))))) break;
  }
  // After an invalid line the child may still be writing; closing the read end keeps it from
  // blocking on a full pipe.
  pipe.reset();
  std::lock_guard lock(queue->mutex);
  queue->pump_done = true;
  queue->ready.notify_one();
}

}  // namespace

std::expected<void, std::string> forward_lines(process::Fd pipe, ForwardSinks sinks, std::chrono::milliseconds quiet) {
  auto queue = std::make_shared<LineQueue>();
  try {
    std::thread(pump, std::move(pipe), queue).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  LogBatcher batcher;
  std::unique_lock lock(queue->mutex);
  for (;;) {
    // False only when the quiet time passes with nothing queued and the pump still running. A
    // burst of 40 lines sends 32 at once and the other 8 after the quiet time.
    bool woke = queue->ready.wait_for(lock, quiet, [&] { return !queue->lines.empty() || queue->pump_done; });
    if (!woke) {
      if (auto batch = batcher.flush()) {
        lock.unlock();
        sinks.emit(std::move(*batch));
        lock.lock();
      }
      continue;
    }
    if (queue->lines.empty()) break;  // pump done, everything taken
    std::deque<std::string> taken;
    // Taking the whole queue in one swap keeps the lock short, so slow sinks never hold up the
    // pump.
    taken.swap(queue->lines);
    lock.unlock();
    for (auto& line : taken) {
      sinks.echo(line);
      if (auto batch = batcher.add(std::move(line))) sinks.emit(std::move(*batch));
    }
    lock.lock();
  }
  queue->reader_gone = true;
  lock.unlock();
  // The pipe can end with up to 31 lines still short of a full batch.
  if (auto batch = batcher.flush()) sinks.emit(std::move(*batch));
  return {};
}

}  // namespace sidecar
