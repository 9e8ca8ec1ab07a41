/*
 * Reads small text files from one folder into an OverrideFiles value and, in a second step, writes
 * its messages and fills the process-wide cells. Each reader returns early when its file is absent
 * or blank and leaves its field empty, so one bad file does not stop the next. Reading changes no
 * shared state; that is left to apply.
 */
#include "overrides/overrides.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/utf8.hpp"
#include "fd_io/fd_io.hpp"

namespace auth {

// Each cell starts empty, so get() gives nullptr until apply has filled it.
OnceCell<std::string> ENDPOINT_OVERRIDE;
OnceCell<std::string> DATA_ENDPOINT_OVERRIDE;
OnceCell<std::string> JD_ID_OVERRIDE;
OnceCell<GatePairs> GATE_OVERRIDES;

}  // namespace auth

namespace overrides {
namespace {

// Case-sensitive on purpose: a capitalised scheme is rejected like any other non-https value.
constexpr std::string_view kHttps = "https://";

// Missing, unreadable and non-UTF-8 files all count as absent.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = base::read_utf8_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string ignored_line(const std::filesystem::path& path, std::string_view value) {
  return "[endpoint] IGNORED " + path.string() + " — must start with https:// (got " + std::string(value) + ")";
}

std::string join(auto const& items, std::string_view sep, auto&& show) {
  std::string out;
  for (const auto& item : items) {
    // The test is on the text so far, so a first item shown as empty would get no separator after
    // it. The gate names and "name=value" pairs joined here are never empty.
    if (!out.empty()) out += sep;
    out += show(item);
  }
  return out;
}

void read_endpoint(const std::filesystem::path& dir, OverrideFiles& out) {
  auto path = dir / "endpoint.txt";
  auto text = read_text(path);
  if (!text) return;
  auto value = clean_address(*text);
  if (value.empty()) return;
  if (value.starts_with(kHttps)) {
    out.messages.push_back({Message::Stream::out, "[endpoint] override from " + path.string() + ": " + value});
    out.endpoint = value;
  } else {
    out.messages.push_back({Message::Stream::err, ignored_line(path, value)});
  }
}

void read_gates(const std::filesystem::path& dir, OverrideFiles& out) {
  auto path = dir / "gates.txt";
  auto text = read_text(path);
  if (!text) return;
  auto parsed = parse_gate_overrides(*text, ALLOWED_GATES);
  auto allowed = join(ALLOWED_GATES, ", ", [](std::string_view g) { return std::string(g); });
  for (const auto& entry : parsed.rejected)
    out.messages.push_back({Message::Stream::err, "[gates] IGNORED " + entry + " from " + path.string() +
                                                      " — not an overridable gate (allowed: " + allowed + ")"});
  // With nothing accepted the field stays empty and apply leaves the cell unset. Storing an empty
  // list would claim the cell for good.
  if (parsed.accepted.empty()) return;
  auto pairs = join(parsed.accepted, " ", [](const auto& p) { return p.first + "=" + p.second; });
  out.messages.push_back({Message::Stream::out, "[gates] " + std::to_string(parsed.accepted.size()) +
                                                    " override(s) from " + path.string() + ": " + pairs});
  // Moved last, since the count and the joined text above still read the list.
  out.gates = std::move(parsed.accepted);
}

void read_data_plane(const std::filesystem::path& dir, OverrideFiles& out) {
  // An existing dataplane.txt wins even when it is blank: that is how an operator switches the
  // server-provided address off for a run.
  auto path = dir / "dataplane.txt";
  std::string_view label = "manual";
  auto text = read_text(path);
  if (!text) {
    // A dataplane.txt that is unreadable or not UTF-8 also leads here. The path changes along with
    // the label, so the messages below name the file that was really read.
    path = dir / "dataplane.auto.txt";
    label = "server";
    text = read_text(path);
  }
  if (!text) return;
  auto value = clean_address(*text);
  if (value.empty()) return;
  if (value.starts_with(kHttps)) {
    out.messages.push_back({Message::Stream::out, "[endpoint] DATA-PLANE override (" + std::string(label) + ") from " +
                                                      path.string() + ": " + value});
    out.data_endpoint = value;
  } else {
    out.messages.push_back({Message::Stream::err, ignored_line(path, value)});
  }
}

void read_jd(const std::filesystem::path& dir, OverrideFiles& out) {
  auto path = dir / "jd.txt";
  auto text = read_text(path);
  if (!text) return;
  // Only the ends are trimmed: a line feed inside the text stays in the value and in the message.
  std::string value(base::trim_white_space(*text));
  if (value.empty()) return;
  out.messages.push_back({Message::Stream::out, "[deck] jd_id override from " + path.string() + ": " + value});
  out.jd_id = value;
}

}  // namespace

std::string clean_address(std::string_view text) {
  auto value = base::trim_white_space(text);
  while (value.ends_with('/')) value.remove_suffix(1);
  return std::string(value);
}

OverrideFiles read_override_files(const std::filesystem::path& local_data_dir) {
  OverrideFiles out;
  read_endpoint(local_data_dir, out);
  read_gates(local_data_dir, out);
  read_data_plane(local_data_dir, out);
  read_jd(local_data_dir, out);
  return out;
}

void apply(const OverrideFiles& files) {
  // Unbuffered writes keep these lines in order with everything else in hud.log.
  for (const auto& m : files.messages)
    fd_io::write_line(m.stream == Message::Stream::out ? STDOUT_FILENO : STDERR_FILENO, m.text);
  // The result of set is dropped: if a cell was filled earlier, the new value is discarded
  // although its message has been written.
  if (files.endpoint) auth::ENDPOINT_OVERRIDE.set(*files.endpoint);
  if (files.gates) set_gate_overrides(*files.gates);
  if (files.data_endpoint) auth::DATA_ENDPOINT_OVERRIDE.set(*files.data_endpoint);
  if (files.jd_id) auth::JD_ID_OVERRIDE.set(*files.jd_id);
}

}  // namespace overrides
