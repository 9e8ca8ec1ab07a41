/*
 * Holds the single probes of the system check, each of which takes a ProbeWorld and returns one
 * CheckResult. A probe builds an Outcome, which starts the clock and fixes the item's id, label
 * and blocking flag, and then lets an HTTP answer, an audio or screen layer or a socket decide how
 * it ends. Only check_auth touches the stored session: it may refresh or wipe the tokens through
 * the world, so probes that take a token belong after it. The audio and engine probes hand their
 * work to app_runtime::run_blocking and wait for its answer.
 */
#include "system_check/probes.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "app_runtime/runtime.hpp"
#include "auth/addresses.hpp"
#include "auth/auth_error.hpp"
#include "fd_io/fd_io.hpp"
#include "http/client.hpp"

namespace system_check {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  // The steady clock doesn't run backwards, so the difference is not negative when it is cast to
  // unsigned. With a wall clock set back during a probe, the cast would give a huge number.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool success(long status) { return status >= 200 && status <= 299; }

constexpr std::string_view kNotSignedIn = "Not signed in (or Keychain locked) — click Sign In.";
constexpr std::string_view kNoDefaultMic = "No default input device (mic not connected?)";
constexpr std::string_view kRenewalFailed = "Couldn't renew the session just now — check your connection, then retry.";

// GET of a route at the API base address; the token, when given, goes as a bearer header (the
// client never logs a header).
std::expected<http::Response, std::string> get(http::Client& client, std::string_view route,
                                               const std::optional<std::string>& token,
                                               std::chrono::milliseconds limit) {
  // A status such as 404 still arrives as a response; the error side holds the text of a request
  // that failed. Callers therefore test first for a response and then for its status.
  http::Request request{"GET", auth::proxy_base_url() + std::string(route), std::nullopt, "", limit, {}};
  if (token) request.headers.push_back(http::bearer(*token));
  return client.send(request);
}

// A timer and the item's fixed parts, so each outcome names only what differs.
struct Outcome {
  std::string_view id;
  std::string_view label;
  bool blocking;
  // Set when the Outcome is built, so a probe has to build it first for elapsed_ms to cover its
  // whole run.
  Clock::time_point start = Clock::now();

  CheckResult ok(std::string message = {}) const {
    auto r = CheckResult::ok(id, label, blocking, ms_since(start));
    r.message = std::move(message);
    return r;
  }
  CheckResult fail(std::string_view message, FixAction action) const {
    return CheckResult::fail(id, label, blocking, ms_since(start), message, std::move(action));
  }
  CheckResult warn(std::string_view message) const {
    return {id, label, blocking, Status::Warn, std::string(message), FixAction::retry(), ms_since(start)};
  }
  CheckResult skip(std::string_view message) const {
    // The time is given as 0 even if the probe did wait for something, as with a skip decided from
    // an HTTP answer.
    return {id, label, blocking, Status::Skip, std::string(message), FixAction::none(), 0};
  }
};

// The session asked with `token`: the item's result, or nothing when the back end rejected the
// token (401 or 403), with `rejection` set to the answer's body.
std::optional<CheckResult> ask_session(const Outcome& out, http::Client& client, const std::string& token,
                                       std::chrono::milliseconds limit, std::string& rejection) {
  auto response = get(client, "/session-status", token, limit);
  if (!response)
    return out.fail("Cannot reach " + auth::proxy_host() + "/session-status: " + response.error(), FixAction::retry());
  if (success(response->status)) return out.ok();
  // Other statuses, such as 500, say nothing about the token, so they end the item with a retry
  // and the stored tokens stay. Only 401 and 403 go on to the caller's refresh and wipe steps.
  if (response->status != 401 && response->status != 403)
    return out.fail("Unexpected HTTP " + http::status_text(response->status), FixAction::retry());
  rejection = std::move(response->body);
  return std::nullopt;
}

// After a rejection: one refresh through the account's single-flight refresh, then the session
// asked again with the token it stored. The item's result, or nothing when the session stays
// rejected. Only a refusal (or no refresh token at all) says so: a refresh or an answer that
// failed this time leaves the stored tokens for the next try.
std::optional<CheckResult> after_refresh(const ProbeWorld& world, const Outcome& out, http::Client& client) {
  if (auto refreshed = world.refresh(); !refreshed) {
    fd_io::write_line(STDERR_FILENO, "[syscheck] auth: token refresh failed: " + refreshed.error().text);
    // The first two kinds end the item with the tokens kept. The last two return nothing, which
    // sends check_auth on to the wipe, if its policy asks for one, and to the sign-in message.
    switch (refreshed.error().kind) {
      case auth::RefreshFailure::superseded:
        return out.fail("The session changed during the check — retry.", FixAction::retry());
      case auth::RefreshFailure::unavailable: return out.fail(kRenewalFailed, FixAction::retry());
      case auth::RefreshFailure::refused:
      case auth::RefreshFailure::no_session: return std::nullopt;
    }
  }
  // The refresh reports only that it worked, so the new token has to be read back. The answer has
  // two levels: an outer error means the read failed, which a retry may cure, and an empty inner
  // value means that no token is stored.
  auto fresh = world.read_token();
  if (!fresh) return out.fail(kRenewalFailed, FixAction::retry());
  if (!*fresh) return out.fail(kNotSignedIn, FixAction::sign_in());
  // This second rejection text is dropped: check_auth takes its policy and its message from the
  // first one. No further refresh follows, so a token that keeps being rejected can't cause a
  // loop.
  std::string rejection;
  return ask_session(out, client, **fresh, world.limits.request, rejection);
}

struct Upstream {
  std::string_view id;
  std::string_view label;
  std::string_view route;
  std::string_view suffix;
};

// The shape the three speech-to-text upstreams share: never blocking, a problem is a warning.
CheckResult check_speech_upstream(const ProbeWorld& world, const std::optional<std::string>& token,
                                  const Upstream& up) {
  const Outcome out{up.id, up.label, false};
  auto client = http::client();
  if (!client) return out.warn(client.error());
  auto response = get(**client, up.route, token, world.limits.request);
  if (!response) return out.warn("Network: " + response.error() + std::string(up.suffix));
  if (success(response->status)) return out.ok();
  // Only this item treats a 404 as a skip. For the other two it falls through to the warning
  // below, like other statuses outside 200 to 299.
  if (up.id == item::deepgram && response->status == 404)
    return out.skip("Health route not deployed yet — not treated as an outage.");
  return out.warn("HTTP " + http::status_text(response->status) + std::string(up.suffix));
}

}  // namespace

CheckResult check_auth(const ProbeWorld& world, const std::optional<std::string>& token) {
  const Outcome out{item::auth, item::auth_label, true};
  // Without a token there is nothing to ask, so the item ends before any request is made.
  if (!token) return out.fail(kNotSignedIn, FixAction::sign_in());
  auto client = http::client();
  if (!client) return out.fail(client.error(), FixAction::retry());
  std::string rejection;
  // A filled result is final, whether ok or failed. Getting past this line means that the back end
  // rejected the token and `rejection` holds its answer.
  if (auto result = ask_session(out, **client, *token, world.limits.request, rejection)) return *result;

  // A body that can't be parsed counts as an empty AuthErrorBody, so that the policy and the
  // message below still have an input.
  const auto body = auth::parse_auth_error_body(rejection).value_or(auth::AuthErrorBody{});
  const auto policy = auth::rejection_policy(body);
  // The order matters: when the refresh path has any result, even a failure to be retried, it
  // returns here and the wipe is not reached. The wipe is for a session that stayed rejected, or
  // for a policy that asks for no refresh at all.
  if (policy.try_refresh)
    if (auto result = after_refresh(world, out, **client)) return *result;
  if (policy.wipe) world.wipe_session();
  return out.fail(auth::rejection_message(body), FixAction::sign_in());
}

// Returns nothing when the microphone looks usable, else the message and the fix. It judges by
// what the host reports about its devices and doesn't start a recording itself.
std::optional<MicProblem> mic_probe_blocking(platform_audio::AudioInputHost& host) {
  auto device = host.default_input_device();
  if (!device) {
    // No default can mean no microphone, or no sound server to ask: only the first is a setting.
    if (auto listed = host.list_devices(); !listed)
      return MicProblem{"Cannot reach the sound server — start PulseAudio, then retry (" + listed.error() + ")",
                        FixAction::retry()};
    return MicProblem{std::string(kNoDefaultMic), FixAction::grant(PermissionPane::microphone)};
  }
  auto configs = host.supported_input_configs(*device);
  // A failed query and an empty list lead to the same problem and the same fix; only the reason in
  // the parentheses differs.
  std::string why;
  if (!configs) why = configs.error();
  else if (configs->empty()) why = "the device offers no input configuration";
  else return std::nullopt;
  return MicProblem{"PulseAudio cannot access mic (" + why + "). Grant Microphone permission in System Settings.",
                    FixAction::grant(PermissionPane::microphone)};
}

CheckResult check_mic_tcc(const ProbeWorld& world) {
  const Outcome out{item::mic, item::mic_label, true};
  // The lambda owns a copy of the factory and makes the host inside the blocking call, so the time
  // spent on setting up the host falls there too.
  auto probe = [microphones = world.microphones]() -> base::Result<std::optional<MicProblem>> {
    auto host = microphones ? microphones() : nullptr;
    if (!host) return MicProblem{std::string(kNoDefaultMic), FixAction::grant(PermissionPane::microphone)};
    return mic_probe_blocking(*host);
  };
  // There are three outcomes: an error means that the probe itself didn't finish and is worth a
  // retry, a filled optional is a problem with its own fix, and an empty one means that the
  // microphone passed.
  auto probed = app_runtime::run_blocking<std::optional<MicProblem>>("probe panicked: ", probe);
  if (!probed) return out.fail(probed.error(), FixAction::retry());
  if (*probed) return out.fail((*probed)->message, (*probed)->action);
  return out.ok();
}

CheckResult check_screen_tcc(const ProbeWorld& world, bool stereo) {
  // `stereo` doubles as the blocking flag: the item can hold up a session only in the mode that
  // needs the other side's sound.
  const Outcome out{item::screen, item::screen_label, stereo};
  if (!stereo) return out.skip("Not required in mic-only mode");
  // A world without a screen layer passes, with an empty message, since there is no permission to
  // ask about.
  if (!world.screen || world.screen->preflight())
    return out.ok(world.screen ? world.screen->granted_detail() : std::string());
  // Reached only after the preflight said no. The item fails at once, without waiting for the
  // user's answer to the request; a later run does the preflight again.
  world.screen->request();
  return out.fail(
      "Grant Screen Recording so the copilot can hear the other side of the call. If Velmora isn't in the list, "
      "click the toggle in the system prompt that just appeared.",
      FixAction::grant(PermissionPane::screen_recording));
}

std::optional<std::string> sys_audio_probe_blocking(platform_audio::SystemAudioCapture& layer,
                                                    std::chrono::milliseconds limit) {
  // Only success or failure counts here: what the probe found is dropped, and its error
  // description goes into the message.
  auto source = layer.probe(limit);
  if (source) return std::nullopt;
  return "System audio cannot be captured: " + source.error().description +
         ". The copilot would not hear the other side of the call. Check the sound output (the default sink) in "
         "your sound settings, then retry.";
}

// What a stereo session needs of the system audio: on Linux no permission stands in the way, but
// a desktop without a default sink, or with its monitor held suspended, gives the session nothing
// of the other side, so the item blocks in stereo mode.
CheckResult check_sys_audio(const ProbeWorld& world, bool stereo) {
  const Outcome out{item::sys_audio, item::sys_audio_label, stereo};
  if (!stereo) return out.skip("Not required in mic-only mode");
  // The factory and the limit are copied so that the task below holds no reference to the world.
  // Unlike a missing screen layer, a missing audio layer is a failure.
  auto layers = world.system_audio;
  const auto limit = world.limits.system_audio;
  auto probed = app_runtime::run_blocking<std::optional<std::string>>(
      "probe panicked: ", [layers, limit]() -> base::Result<std::optional<std::string>> {
        auto layer = layers ? layers() : nullptr;
        if (!layer) return std::optional<std::string>("System audio cannot be captured: no system-audio layer.");
        return sys_audio_probe_blocking(*layer, limit);
      });
  if (!probed) return out.fail(probed.error(), FixAction::retry());
  if (*probed) return out.fail(**probed, FixAction::retry());
  return out.ok();
}

CheckResult check_api_health(const ProbeWorld& world) {
  const Outcome out{item::api, item::api_label, true};
  auto client = http::client();
  if (!client) return out.fail(client.error(), FixAction::retry());
  // No token is sent, so a stale session can't colour this answer: the item is about reaching the
  // back end at all.
  auto response = get(**client, "/health", std::nullopt, world.limits.request);
  const auto host = auth::proxy_host();
  if (!response)
    return out.fail(
        "Cannot reach " + host + ":443 — allow HTTPS to " + host + ":443 on this network (" + response.error() + ")",
        FixAction::retry());
  if (success(response->status)) return out.ok();
  return out.fail(host + " returned HTTP " + http::status_text(response->status), FixAction::retry());
}

bool engine_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking, so that connect returns at once and the poll below can enforce the limit.
  // SOCK_CLOEXEC keeps the descriptor out of programs the process may start meanwhile.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Ports travel in network byte order: 8080 is 0x1F90 and has to lie in memory as 1F 90, whatever
  // the machine's own order.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // Writable means that the attempt has ended, not that it worked: a refused connection also
    // makes poll return 1. SO_ERROR tells them apart, with 0 for connected and a code such as
    // ECONNREFUSED otherwise. A poll that times out or fails leaves `connected` false.
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return connected;
}

CheckResult check_bun_sidecar(const ProbeWorld& world) {
  const Outcome out{item::engine, item::engine_label, true};
  const auto deadline = out.start + world.limits.engine_deadline;
  auto port = world.engine_port;
  const auto attempt = world.limits.engine_attempt;
  for (;;) {
    // The port is asked for again in each round, so an engine that comes up on another port during
    // the wait is still found. An error from run_blocking counts as a failed attempt and is
    // retried like one.
    auto connected = app_runtime::run_blocking<bool>(
        "", [port, attempt]() -> base::Result<bool> { return engine_accepts(port(), attempt); });
    if (connected && *connected) return out.ok();
    // Tested after an attempt, so at least one is made and the last may end late. With a deadline
    // of 1000 ms, attempts of 200 and pauses of 100, tries start at 0, 300, 600 and 900, and the
    // fourth gives up at 1100.
    if (Clock::now() >= deadline)
      return out.fail("Velmora isn't responding — restarting usually fixes this.", FixAction::restart_sidecar());
    std::this_thread::sleep_for(world.limits.engine_pause);
  }
}

CheckResult check_gemini(const ProbeWorld& world, const std::optional<std::string>& token) {
  // Blocking, unlike the speech upstreams, so each problem below is a failure and not a warning.
  const Outcome out{item::gemini, item::gemini_label, true};
  auto client = http::client();
  if (!client) return out.fail(client.error(), FixAction::retry());
  auto response = get(**client, "/health/upstream/gemini", token, world.limits.request);
  if (!response) return out.fail("Network: " + response.error(), FixAction::retry());
  const long status = response->status;
  if (success(status)) return out.ok();
  // 503 and 429 get wording of their own; other statuses, 401 included, are reported as they are.
  // The session isn't touched here, as that is check_auth's part.
  if (status == 503)
    return out.fail("Answer service is unreachable right now — this is upstream, not your setup.", FixAction::retry());
  // A rate limit passes by itself: Retry is the fix.
  if (status == 429) return out.fail(describe_429(response->body), FixAction::retry());
  return out.fail("HTTP " + http::status_text(status), FixAction::retry());
}

CheckResult check_assemblyai(const ProbeWorld& world, const std::optional<std::string>& token) {
  // The last field ends the warning for both a failed request and a bad status, and tells the user
  // what they would notice. The two wrappers below differ from this one only in such data.
  return check_speech_upstream(
      world, token,
      {item::assemblyai, item::assemblyai_label, "/health/upstream/assemblyai", " — transcription may fail to start."});
}

CheckResult check_speechmatics(const ProbeWorld& world, const std::optional<std::string>& token) {
  return check_speech_upstream(world, token,
                               {item::speechmatics, item::speechmatics_label, "/health/upstream/speechmatics",
                                " — transcription may fall back or fail to start."});
}

CheckResult check_deepgram(const ProbeWorld& world, const std::optional<std::string>& token) {
  return check_speech_upstream(world, token,
                               {item::deepgram, item::deepgram_label, "/health/upstream/deepgram",
                                " — if AssemblyAI drops, there is no failover."});
}

}  // namespace system_check
