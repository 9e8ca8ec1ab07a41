/*
 * Asks the server for its sources, its defaults and a sink's monitor, and makes each asynchronous
 * libpulse query look like a blocking call. A query connects first, then takes the loop lock,
 * starts the operation with a pointer to a result on its own stack, and waits in await_operation
 * while a callback on the loop thread fills that result. The last two functions only work on data
 * already fetched.
 */
#include "platform_pulse/pulse_devices.hpp"

#include "operation_wait.hpp"

namespace platform_pulse {

namespace {

// A libpulse callback gets a single user pointer, so the result travels together with the loop to
// wake.
struct SourceList {
  PulseLoop* loop;
  std::vector<SourceInfo> sources;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
  auto* list = static_cast<SourceList*>(user);
  // Called once per source with eol 0, then a last time with a nonzero eol; only that last call
  // wakes the waiter.
  if (eol != 0 || !info) {
    list->loop->wake();
    return;
  }
  // The strings belong to libpulse and last only for this call, hence the copies. Null strings
  // become empty ones.
  list->sources.push_back(SourceInfo{
      .index = info->index,
      .name = info->name ? info->name : "",
      .description = info->description ? info->description : "",
      .channels = info->sample_spec.channels,
      .rate = info->sample_spec.rate,
      .monitor = info->monitor_of_sink != PA_INVALID_INDEX,
  });
}

struct Defaults {
  PulseLoop* loop;
  ServerDefaults value;
};

void on_server(pa_context*, const pa_server_info* info, void* user) {
  auto* out = static_cast<Defaults*>(user);
  if (info) {
    out->value.source = info->default_source_name ? info->default_source_name : "";
    out->value.sink = info->default_sink_name ? info->default_sink_name : "";
  }
  out->loop->wake();
}

struct Monitor {
  PulseLoop* loop;
  std::optional<std::string> name;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
  auto* out = static_cast<Monitor*>(user);
  // For an unknown sink the name stays unset, which sink_monitor reports as PA_ERR_NOENTITY.
  if (eol == 0 && info && info->monitor_source_name) out->name = info->monitor_source_name;
  out->loop->wake();
}

}  // namespace

std::expected<std::vector<SourceInfo>, PulseError> list_sources(PulseLoop& loop,
                                                                std::chrono::milliseconds timeout) {
  // Taken before connecting, so both steps share one timeout: if connecting uses 2 s of 5 s, the
  // query has 3 s left.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto connected = loop.connect(timeout); !connected) return std::unexpected(connected.error());
  // Must come after connect(), which may not be called with the loop lock held.
  PulseLoop::Lock lock(loop);
  SourceList list{&loop, {}};
  pa_operation* op = pa_context_get_source_info_list(loop.context(lock), &on_source, &list);
  if (auto done = await_operation(loop, lock, op, deadline, "list sources"); !done) {
    return std::unexpected(done.error());
  }
  // A member of a local is not moved implicitly; without std::move the whole vector would be
  // copied.
  return std::move(list.sources);
}

std::expected<ServerDefaults, PulseError> server_defaults(PulseLoop& loop,
                                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto connected = loop.connect(timeout); !connected) return std::unexpected(connected.error());
  PulseLoop::Lock lock(loop);
  Defaults out{&loop, {}};
  pa_operation* op = pa_context_get_server_info(loop.context(lock), &on_server, &out);
  if (auto done = await_operation(loop, lock, op, deadline, "server info"); !done) {
    return std::unexpected(done.error());
  }
  return std::move(out.value);
}

std::expected<std::string, PulseError> sink_monitor(PulseLoop& loop, const std::string& sink,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto connected = loop.connect(timeout); !connected) return std::unexpected(connected.error());
  PulseLoop::Lock lock(loop);
  Monitor out{&loop, {}};
  pa_operation* op =
      pa_context_get_sink_info_by_name(loop.context(lock), sink.c_str(), &on_sink, &out);
  if (auto done = await_operation(loop, lock, op, deadline, "sink info"); !done) {
    return std::unexpected(done.error());
  }
  if (!out.name) return std::unexpected(PulseError{PA_ERR_NOENTITY, "no sink named " + sink});
  return std::move(*out.name);
}

std::optional<SourceInfo> default_microphone(const std::vector<SourceInfo>& sources,
                                             std::string_view default_source) {
  for (const auto& source : sources) {
    if (source.name == default_source) {
      // The search ends here even if a real microphone is also in the list: no other source is
      // substituted for a default that is a monitor.
      if (source.monitor) return std::nullopt;
      return source;
    }
  }
  return std::nullopt;
}

std::string display_name(const SourceInfo& source) {
  return source.description.empty() ? source.name : source.description;
}

}  // namespace platform_pulse
