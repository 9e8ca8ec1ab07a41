/*
 * Turns command JSON into typed variants and variants into compact JSON. Decoding runs in two
 * steps: a SAX handler gathers only the outer object's fields, then decode_command() picks the
 * command by name and checks the fields that command needs, ignoring the rest. Encoding builds an
 * insertion-ordered object with the tag written first and hands it to one shared dump function.
 * Names are matched to types by hand in several places, so a new command or event has to be added
 * to each.
 */
#include "hud_ipc/messages.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <set>

namespace hud_ipc {

namespace {

using ojson = nlohmann::ordered_json;

// A top-level field of a command body. Nested values are only skipped over, never built.
struct Scalar {
  // The parser callbacks fill this by position, so the order kind, b, i, u, s must stay as it is.
  // Only the member that `kind` calls for carries a value; floats and composites keep just their
  // kind.
  enum class Kind { null, boolean, integer, unsigned_, floating, string, composite } kind = Kind::null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string s;
};

std::string_view kind_name(Scalar::Kind k) {
  switch (k) {
    case Scalar::Kind::null: return "null";
    case Scalar::Kind::boolean: return "boolean";
    case Scalar::Kind::integer:
    case Scalar::Kind::unsigned_: return "integer";
    case Scalar::Kind::floating: return "floating point";
    case Scalar::Kind::string: return "string";
    case Scalar::Kind::composite: return "map or sequence";
  }
  return "value";
}

// SAX handler that keeps the keys of the outer object and notes the ones given twice (only a
// repeated key that the command defines is an error, and the command is known only at the end).
// Deeply nested values are bounded so that a hostile body cannot make the decoder recurse or
// allocate much.
class TopLevel : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Counts open objects and arrays, the outer one included: the 128th level is accepted, the 129th
  // fails.
  static constexpr int kMaxDepth = 128;
  std::map<std::string, Scalar, std::less<>> fields;
  std::set<std::string, std::less<>> repeated;
  std::string error;
  bool top_is_object = false;

  bool null() override { return value(Scalar{}); }
  bool boolean(bool v) override { return value(Scalar{Scalar::Kind::boolean, v}); }
  bool number_integer(number_integer_t v) override { return value(Scalar{Scalar::Kind::integer, false, v}); }
  bool number_unsigned(number_unsigned_t v) override {
    return value(Scalar{Scalar::Kind::unsigned_, false, 0, v});
  }
  bool number_float(number_float_t, const string_t&) override { return value(Scalar{Scalar::Kind::floating}); }
  bool string(string_t& v) override { return value(Scalar{Scalar::Kind::string, false, 0, 0, std::move(v)}); }
  bool binary(binary_t&) override { return value(Scalar{Scalar::Kind::composite}); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    // The earlier value is already stored when its key comes again, so presence here means a
    // repeat; emplace() then keeps the first value. Keys of inner objects have been skipped above.
    if (fields.contains(k)) repeated.insert(k);
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  // The false returned here travels back through the callback and stops sax_parse() at once,
  // leaving `error` for decode_command().
  bool fail(std::string e) {
    error = std::move(e);
    return false;
  }
  bool value(Scalar s) {
    if (depth_ == 0) return fail(std::string("invalid type: ") + std::string(kind_name(s.kind)) + ", expected a command object");
    if (depth_ == 1) fields.emplace(std::move(key_), std::move(s));
    return true;
  }
  // For {"cmd":{"a":1}} the outer brace takes the depth from 0 to 1, the inner one records "cmd"
  // as composite and goes to 2, and "a" is skipped. The inner close brings it back to 1, ready for
  // the next outer key.
  bool open(bool object) {
    if (depth_ == 0) {
      if (!object) return fail("invalid type: sequence, expected a command object");
      top_is_object = true;
    } else if (depth_ == 1) {
      fields.emplace(std::move(key_), Scalar{Scalar::Kind::composite});
    }
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

// The repeat test comes first, as a repeated field is also present. Only fields a command asks for
// are tested, so {"cmd":"ping","x":1,"x":2} still decodes. The pointer refers into `t` and must
// not outlive it.
std::expected<const Scalar*, std::string> field(const TopLevel& t, std::string_view name) {
  if (t.repeated.contains(name)) return std::unexpected("duplicate field `" + std::string(name) + "`");
  auto it = t.fields.find(name);
  if (it == t.fields.end()) return std::unexpected("missing field `" + std::string(name) + "`");
  return &it->second;
}

std::string invalid(const Scalar& s, std::string_view expected) {
  return "invalid type: " + std::string(kind_name(s.kind)) + ", expected " + std::string(expected);
}

// Must be kept in step by hand with the comparisons in decode_command() and the names in
// command_name().
constexpr std::string_view kNames = "`start`, `stop`, `gaze_on`, `gaze_off`, `mute`, `lang`, `ping`";

}  // namespace

std::expected<Command, std::string> decode_command(std::string_view body) {
  TopLevel t;
  // The last two arguments demand that nothing follows the JSON value and refuse comments:
  // {"cmd":"ping"} x fails.
  const bool ok = nlohmann::json::sax_parse(body, &t, nlohmann::json::input_format_t::json, true, false);
  if (!ok) return std::unexpected(t.error.empty() ? std::string("invalid JSON") : t.error);
  if (!t.top_is_object) return std::unexpected(std::string("invalid type: expected a command object"));

  auto name = field(t, "cmd");
  if (!name) return std::unexpected(name.error());
  if ((*name)->kind != Scalar::Kind::string) return std::unexpected(invalid(**name, "a command name"));
  const std::string& n = (*name)->s;
  if (n == "start") return cmd::Start{};
  if (n == "stop") return cmd::Stop{};
  if (n == "gaze_on") return cmd::GazeOn{};
  if (n == "gaze_off") return cmd::GazeOff{};
  if (n == "ping") return cmd::Ping{};
  if (n == "lang") {
    auto v = field(t, "value");
    if (!v) return std::unexpected(v.error());
    if ((*v)->kind != Scalar::Kind::string) return std::unexpected(invalid(**v, "a string"));
    return cmd::Lang{(*v)->s};
  }
  if (n == "mute") {
    auto ch = field(t, "channel");
    if (!ch) return std::unexpected(ch.error());
    auto on = field(t, "on");
    if (!on) return std::unexpected(on.error());
    const Scalar& c = **ch;
    std::uint64_t channel = 0;
    // The parser reports plain digits as unsigned and a leading minus as signed, so -1 reaches the
    // invalid-value branch while -0 is accepted as 0. 1.0 is a float and fails by type.
    if (c.kind == Scalar::Kind::unsigned_)
      channel = c.u;
    else if (c.kind == Scalar::Kind::integer && c.i >= 0)
      channel = static_cast<std::uint64_t>(c.i);
    else if (c.kind == Scalar::Kind::integer)
      return std::unexpected("invalid value: integer `" + std::to_string(c.i) + "`, expected u8");
    else
      return std::unexpected(invalid(c, "u8"));
    // Without this test the cast to 8 bits would wrap 256 to 0, the microphone. Values 2 to 255
    // pass here and are left to the receiver to ignore.
    if (channel > 255) return std::unexpected("invalid value: integer `" + std::to_string(channel) + "`, expected u8");
    if ((*on)->kind != Scalar::Kind::boolean) return std::unexpected(invalid(**on, "a boolean"));
    return cmd::Mute{static_cast<std::uint8_t>(channel), (*on)->b};
  }
  return std::unexpected("unknown variant `" + n + "`, expected one of " + std::string(kNames));
}

std::string_view command_name(const Command& c) {
  // One overload per alternative: a command type added to the variant without one does not
  // compile.
  struct V {
    std::string_view operator()(const cmd::Start&) const { return "start"; }
    std::string_view operator()(const cmd::Stop&) const { return "stop"; }
    std::string_view operator()(const cmd::GazeOn&) const { return "gaze_on"; }
    std::string_view operator()(const cmd::GazeOff&) const { return "gaze_off"; }
    std::string_view operator()(const cmd::Mute&) const { return "mute"; }
    std::string_view operator()(const cmd::Lang&) const { return "lang"; }
    std::string_view operator()(const cmd::Ping&) const { return "ping"; }
  };
  return std::visit(V{}, c);
}

namespace {
// Indent -1 gives one line without spaces, and non-ASCII text stays as UTF-8. With `replace`,
// invalid UTF-8 becomes U+FFFD instead of making dump() throw.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

ojson channel_json(const ChannelState& s) {
  ojson j = ojson::object();
  j["muted"] = s.muted;
  j["capture"] = s.capture;
  j["rms"] = s.rms;
  return j;
}
}  // namespace

std::string encode_command(const Command& c) {
  ojson j = ojson::object();
  j["cmd"] = std::string(command_name(c));
  if (auto* m = std::get_if<cmd::Mute>(&c)) {
    j["channel"] = m->channel;
    j["on"] = m->on;
  } else if (auto* l = std::get_if<cmd::Lang>(&c)) {
    j["value"] = l->value;
  }
  return dump(j);
}

std::string_view event_type(const Event& e) {
  // Indexed by the variant's position, so the order must match Event exactly; ev::Error is
  // alternative 6 and names[6] is "error". A swap would compile and send wrong tags.
  static constexpr std::string_view names[] = {"ready",       "sidecar_state", "audio_status", "audio_metrics",
                                               "zarn_ws_status", "gaze_toggle", "error",        "pong",
                                               "transcript",  "audio_state",   "shutdown"};
  return names[e.index()];
}

std::string serialize_channel_state(const ChannelState& s) { return dump(channel_json(s)); }

std::string encode_event(const Event& e) {
  ojson j = ojson::object();
  j["type"] = std::string(event_type(e));
  std::visit(
      [&j](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Pong and Shutdown match no branch and go out with the tag alone, as {"type":"pong"}. A
        // new event type with fields would compile the same way and lose them, so it needs its own
        // branch.
        if constexpr (std::is_same_v<T, ev::Ready>) {
          j["version"] = v.version;
        } else if constexpr (std::is_same_v<T, ev::SidecarState>) {
          j["state"] = v.state;
        } else if constexpr (std::is_same_v<T, ev::AudioStatus>) {
          j["state"] = v.state;
          // audio_status("started", 48000) gives
          // {"type":"audio_status","state":"started","sample_rate":48000}; the unset fields leave
          // no key.
          if (v.sample_rate) j["sample_rate"] = *v.sample_rate;
          if (v.short_) j["short"] = *v.short_;
          if (v.delay_sec) {
            if (std::isfinite(*v.delay_sec))
              j["delay_sec"] = *v.delay_sec;
            else
              j["delay_sec"] = nullptr;
          }
        } else if constexpr (std::is_same_v<T, ev::AudioMetrics>) {
          j["dropped_frames"] = v.dropped_frames;
          j["mic_ring_drops"] = v.mic_ring_drops;
          j["sys_ring_drops"] = v.sys_ring_drops;
          j["mic_accum_drops"] = v.mic_accum_drops;
          j["sys_accum_drops"] = v.sys_accum_drops;
          j["stale_flushed"] = v.stale_flushed;
          j["ws_queue_depth"] = v.ws_queue_depth;
          j["ws_connect_count"] = v.ws_connect_count;
        } else if constexpr (std::is_same_v<T, ev::ZarnWsStatus>) {
          j["state"] = v.state;
          if (v.url) j["url"] = *v.url;
        } else if constexpr (std::is_same_v<T, ev::GazeToggle>) {
          j["enabled"] = v.enabled;
          j["changed"] = v.changed;
        } else if constexpr (std::is_same_v<T, ev::Error>) {
          j["component"] = v.component;
          j["message"] = v.message;
        } else if constexpr (std::is_same_v<T, ev::Transcript>) {
          j["final"] = v.final_;
          j["chars"] = v.chars;
        } else if constexpr (std::is_same_v<T, ev::AudioState>) {
          j["ch0"] = channel_json(v.ch0);
          j["ch1"] = channel_json(v.ch1);
        }
      },
      e);
  return dump(j);
}

}  // namespace hud_ipc
