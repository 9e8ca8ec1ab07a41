/*
 * Renews the session's token pair over HTTP and keeps it, with its expiry times, in the keychain.
 * A refresh reads the stored refresh token, posts it, then writes or wipes under the
 * session-writes lock if the stored token is still the one sent. Concurrent callers share one
 * refresh through a process-wide record, and its events go out after that record's lock is
 * released. A background loop wakes a minute before expiry, refreshes by the same path, and backs
 * off after failures until a time limit makes it wipe the tokens.
 */
#include "auth/tokens.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "app_ref.hpp"
#include "app_runtime/runtime.hpp"
#include "auth/addresses.hpp"
#include "auth/sign_out.hpp"
#include "base/utf8.hpp"
#include "decode.hpp"
#include "fd_io/fd_io.hpp"
#include "http/client.hpp"
#include "keychain/keychain.hpp"
#include "session_writes.hpp"

namespace auth {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr std::string_view kNoRefreshToken = "no refresh token in Keychain — user must sign in";
constexpr std::string_view kSuperseded = "token refresh dropped: the session changed while it was in flight";

void log_line(std::string line) { fd_io::write_line(STDERR_FILENO, std::move(line)); }

struct Event {
  std::string name;
  Json payload;
};

using Outcome = std::expected<void, RefreshError>;

std::unexpected<RefreshError> failure(RefreshFailure kind, std::string text) {
  return std::unexpected(RefreshError{kind, std::move(text)});
}
std::unexpected<RefreshError> unavailable(std::string text) {
  return failure(RefreshFailure::unavailable, std::move(text));
}

// A refresh's result and the events it must announce once the refresh lock is released (their
// listeners restart the engine, which can take seconds).
struct Refreshed {
  Outcome result;
  std::vector<Event> events;
};

// The refresh in flight, shared by every caller that arrives while it runs.
struct Flight {
  std::mutex mutex;
  std::condition_variable landed;
  // Guarded by mutex, as are generation and result.
  bool running = false;
  std::uint64_t generation = 0;  // completed refreshes
  Outcome result;                // of the last one
};

// The function-local static is initialised once, even when several threads make the first call
// together.
Flight& flight() {
  static Flight f;
  return f;
}

struct TokenPair {
  std::string access, refresh;
  std::uint64_t expires_in = 0, refresh_expires_in = 0;
};

// The four fields are all required: the first one the helpers reject fails the whole answer, so no
// half-filled pair reaches the keychain.
base::Result<TokenPair> decode_refresh_answer(const std::string& body) {
  auto decode_error = [](const std::string& cause) { return std::unexpected("token-refresh decode: " + cause); };
  auto object = detail::parse_object(body);
  if (!object) return decode_error(object.error());
  TokenPair pair;
  for (auto [key, field] : {std::pair{"access_token", &pair.access}, {"refresh_token", &pair.refresh}}) {
    auto value = detail::required_text(*object, key);
    if (!value) return decode_error(value.error());
    *field = std::move(*value);
  }
  for (auto [key, field] :
       {std::pair{"expires_in", &pair.expires_in}, {"refresh_expires_in", &pair.refresh_expires_in}}) {
    auto value = detail::required_u64(*object, key);
    if (!value) return decode_error(value.error());
    *field = *value;
  }
  return pair;
}

// The service refused the refresh token: unless only the session's time cap elapsed, the session is
// over and its items go. Runs holding the session-writes lock.
Refreshed refused(long status, const std::string& body) {
  // A plain substring search over the body, so the marker counts wherever it appears and the body
  // need not be valid JSON.
  bool capped = body.find("session_cap_elapsed") != std::string::npos;
  // A failed delete ends the wipe with the later items still stored; it is reported as
  // unavailable, and no event is announced.
  if (!capped)
    for (auto item : kRefusalWipeOrder)
      if (auto removed = kc_delete(item); !removed) return {unavailable(removed.error()), {}};
  // A 401 without the marker, for example, gives reason "session_expired", status 401 and wiped
  // true.
  Json expired = {
      {"reason", capped ? "session_cap_elapsed" : "session_expired"}, {"status", status}, {"wiped", !capped}};
  return {failure(RefreshFailure::refused, "token refresh rejected (" + http::status_text(status) + "): " + body),
          {{"auth-expired", std::move(expired)}, {"auth-changed", nullptr}}};
}

// Applies the service's answer to the session that asked for it, and only to that one: the
// compare and the writes are one step under the session-writes lock, run on the blocking pool
// with the keychain's blocking calls.
Refreshed apply_answer(const std::string& sent, long status, const std::string& body,
                       const std::optional<TokenPair>& pair) {
  auto applied = app_runtime::run_blocking<Refreshed>("keychain join: ", [&]() -> base::Result<Refreshed> {
    std::lock_guard lock(detail::session_writes());
    auto stored = kc_get(kRefreshToken);
    if (!stored) return Refreshed{unavailable(stored.error()), {}};
    // An absent item also differs from the sent token, so a session wiped during the request drops
    // the answer too.
    if (*stored != sent) {
      log_line("[auth] token refresh answer dropped — the session changed while it was in flight");
      return Refreshed{failure(RefreshFailure::superseded, std::string(kSuperseded)), {}};
    }
    // No pair means the service answered 401 or 403. This comes after the compare, so the refusal
    // of an old token cannot wipe a newer session.
    if (!pair) return refused(status, body);
    if (auto persisted = persist_token_pair(pair->access, pair->refresh, pair->expires_in, pair->refresh_expires_in);
        !persisted)
      return Refreshed{unavailable(persisted.error()), {}};
    return Refreshed{{}, {{"token-refreshed", nullptr}}};
  });
  // This error is the blocking job's own; keychain errors inside the job arrive as a Refreshed
  // value.
  if (!applied) return {unavailable(applied.error()), {}};
  return std::move(*applied);
}

Refreshed refresh_with(const std::string& token) {
  auto client = http::client();
  if (!client) return {unavailable(client.error()), {}};
  http::Request request{
      "POST", proxy_base_url() + "/token-refresh", Json{{"refresh_token", token}}.dump(), "application/json", 10s, {}};
  auto response = (*client)->send(request);
  if (!response) return {unavailable("token-refresh request: " + response.error()), {}};
  // The lossy copy serves the error texts and the marker search; the pair is decoded from the
  // original bytes.
  auto body = base::utf8_lossy(response->body);
  if (response->status >= 200 && response->status <= 299) {
    // Decoding precedes any keychain write, so a 2xx answer that does not decode leaves the stored
    // session as it was.
    auto pair = decode_refresh_answer(response->body);
    if (!pair) return {unavailable(pair.error()), {}};
    return apply_answer(token, response->status, body, *pair);
  }
  // Only these two statuses count as a refusal. Others outside 2xx, such as 500, leave the
  // keychain untouched, so the same token can be tried again.
  if (response->status == 401 || response->status == 403)
    return apply_answer(token, response->status, body, std::nullopt);
  return {unavailable("token-refresh " + http::status_text(response->status) + ": " + body), {}};
}

Refreshed refresh_once() {
  auto token = kc_get_async(std::string(kRefreshToken));
  if (!token) return {unavailable(token.error()), {}};
  // The outer result tells whether the read worked, the inner optional whether a token is stored;
  // only the latter means there is no session.
  if (!*token) return {failure(RefreshFailure::no_session, std::string(kNoRefreshToken)), {}};
  return refresh_with(**token);
}

double draw_jitter() {
  // One engine per thread, seeded on that thread's first draw, so no lock is needed.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.8, 1.2)(engine);
}

// Sleeps in pieces: a far-away expiry must not overflow the clock's arithmetic.
void sleep_while_running(std::chrono::seconds total, const std::function<bool()>& running) {
  // The piece also bounds how long an ended owner goes unnoticed, as running is asked before each
  // one. A total of 9000s sleeps 3600s, 3600s and 1800s.
  constexpr std::chrono::seconds piece = 1h;
  while (total > 0s && running()) {
    auto step = std::min(total, piece);
    std::this_thread::sleep_for(step);
    total -= step;
  }
}

}  // namespace

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0; a negative count cast to unsigned would become a huge time.
  return since.count() < 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Takes one optional plus, then digits to the end: "+1700" gives 1700, while "", "+", "-5", "12 "
// and numbers beyond 64 bits give nullopt.
std::optional<std::uint64_t> parse_unix_secs(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit without an error, so the end check is what rejects
  // trailing text.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Takes no lock itself; apply_answer calls it holding the session-writes lock. The four writes are
// separate, and the first failure returns with the earlier ones stored.
base::Result<void> persist_token_pair(std::string_view access_token, std::string_view refresh_token,
                                      std::uint64_t expires_in, std::uint64_t refresh_expires_in) {
  auto now = unix_now();
  // Saturating: a lifetime near the top of the range must not wrap into the past.
  auto at = [now](std::uint64_t lifetime) {
    // With now at 1000, a lifetime of 600 is stored as "1600". The comparison subtracts because
    // the sum itself could already have wrapped.
    return std::to_string(lifetime > std::numeric_limits<std::uint64_t>::max() - now
                              ? std::numeric_limits<std::uint64_t>::max()
                              : now + lifetime);
  };
  if (auto r = kc_set(kAccessToken, access_token); !r) return r;
  if (auto r = kc_set(kRefreshToken, refresh_token); !r) return r;
  if (auto r = kc_set(kTokenExpiresAt, at(expires_in)); !r) return r;
  return kc_set(kRefreshExpiresAt, at(refresh_expires_in));
}

base::Result<std::optional<std::string>> current_access_token() { return kc_get(kAccessToken); }
base::Result<std::optional<std::string>> current_user_id() { return kc_get(kUserId); }

std::expected<void, RefreshError> refresh_session(const shell::AppHandlePtr& app) {
  auto& f = flight();
  std::unique_lock lock(f.mutex);
  if (f.running) {
    // Another caller is replacing the pair right now: its outcome is this caller's too, and the
    // service never sees the token it is retiring a second time.
    auto joined = f.generation;
    // Waits for the generation to move, not for running to clear: if another refresh starts before
    // this thread wakes, the wait still ends.
    f.landed.wait(lock, [&] { return f.generation != joined; });
    log_line("[auth] token refresh joined the one in flight");
    // A joiner emits nothing; the caller that ran the refresh announces its events.
    return f.result;
  }
  f.running = true;
  // The lock is released during keychain and network work so that newcomers can get in, see
  // running and join.
  lock.unlock();
  auto refreshed = refresh_once();
  lock.lock();
  // These three change under one hold of the lock, so no joiner sees the new generation with the
  // old result, and no new refresh starts before the result is stored.
  f.result = refreshed.result;
  ++f.generation;
  f.running = false;
  lock.unlock();
  f.landed.notify_all();
  // Waiters are already awake and running is false, so a slow listener does not delay them. A
  // failed emit is ignored and does not alter the outcome.
  for (const auto& event : refreshed.events) (void)app->emit(event.name, event.payload);
  return refreshed.result;
}

// Keeps the error's text and drops its kind, which suits the loop: it treats all failures alike.
base::Result<void> refresh_token(const shell::AppHandlePtr& app) {
  auto refreshed = refresh_session(app);
  if (!refreshed) return std::unexpected(std::move(refreshed.error().text));
  return {};
}

std::uint64_t jittered_backoff_secs(std::uint64_t secs, double x) {
  if (secs == 0) return 0;
  double scaled = std::round(static_cast<double>(secs) * x);
  // As a double this literal is 2^64, one past the largest result. Casting a value that large
  // would be undefined, so it saturates instead.
  if (scaled >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  // At least one second for a nonzero input: 1 × 0.4 rounds to 0 and becomes 1, while 30 × 1.2
  // gives 36.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(scaled));
}

std::uint64_t jittered_backoff_secs(std::uint64_t secs) { return jittered_backoff_secs(secs, draw_jitter()); }

std::uint64_t backoff_base_secs(std::uint32_t consecutive_failures) {
  // Counts 0 and 1 give 30, then 60, 120 and 240; the fifth would be 480 and is held at 300.
  // Clamping the count to 8 keeps the shift at 7 or less.
  auto doublings = std::min<std::uint32_t>(std::max<std::uint32_t>(consecutive_failures, 1), 8) - 1;
  return std::min<std::uint64_t>(30ull << doublings, 300);
}

void run_refresh_loop(const RefreshLoopDeps& deps) {
  std::uint32_t failures = 0;
  std::uint64_t first_failure = 0;  // meaningful while failures > 0
  auto start_run = [&] {
    failures = 0;
    first_failure = 0;
  };
  while (deps.running()) {
    auto expiry = deps.expiry();
    // Without a usable expiry there is nothing to schedule. The loop looks again in a minute, and
    // old failures do not count against a later session.
    if (!expiry) {
      start_run();
      deps.sleep(60s);
      continue;
    }
    // An expiry of 1000 read at 700 wakes at 940, after 240s. One of 60 or less gives 0 instead of
    // wrapping, and a wake time already past skips the sleep.
    auto wake = *expiry > 60 ? *expiry - 60 : 0;
    if (auto now = deps.now(); wake > now) deps.sleep(std::chrono::seconds(wake - now));
    // Asked again because the app may have ended during the sleep, which can be long.
    if (!deps.running()) return;
    auto refreshed = deps.refresh();
    if (refreshed) {
      start_run();
      continue;
    }
    auto now = deps.now();
    // The run is timed from the end of its first failed attempt, so that attempt has an elapsed
    // time of 0.
    if (failures == 0) first_failure = now;
    // Stops at the maximum: wrapping to 0 would make the next failure look like the first and
    // restart the timing.
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    // A clock set back behind the first failure counts as 0 elapsed, not as a huge unsigned number
    // that would trigger the give-up.
    std::uint64_t elapsed = now > first_failure ? now - first_failure : 0;
    // Giving up depends on the time since the first failure, not on the number of attempts.
    if (elapsed >= kGiveUpSecs) {
      log_line("[auth] token refresh give-up: " + std::to_string(elapsed / 3600) + "hrs of failures, wiping tokens");
      deps.give_up(elapsed);
      start_run();
      deps.sleep(60s);
      continue;
    }
    // A third failure with jitter 0.9 waits 108s, from a base of 120. The wake time is normally
    // past by then, so the next turn refreshes at once.
    auto delay = jittered_backoff_secs(backoff_base_secs(failures), deps.jitter());
    log_line("[auth] token refresh failed (" + std::to_string(failures) + "× consec, " + std::to_string(elapsed) +
             "s elapsed): " + refreshed.error() + " — sleeping " + std::to_string(delay) + "s");
    deps.sleep(std::chrono::seconds(delay));
  }
}

void refresh_loop(shell::AppHandlePtr app) {
  std::weak_ptr<shell::AppHandle> weak = app;
  // Keeping this strong reference for the life of the loop would keep the app alive, and running
  // would never turn false.
  app.reset();
  RefreshLoopDeps deps;
  deps.running = [weak] { return !weak.expired(); };
  deps.expiry = []() -> std::optional<std::uint64_t> {
    auto stored = kc_get_async(std::string(kTokenExpiresAt));
    // A failed read counts as no expiry, so the loop asks again in a minute and records no
    // failure.
    if (!stored || !*stored) return std::nullopt;
    return parse_unix_secs(**stored);
  };
  deps.now = unix_now;
  deps.sleep = [running = deps.running](std::chrono::seconds d) { sleep_while_running(d, running); };
  deps.refresh = [weak] {
    return sidecar::with_app(weak, base::Result<void>(std::unexpected(std::string("the app has ended"))),
                             [](const shell::AppHandlePtr& a) { return refresh_token(a); });
  };
  deps.give_up = [weak](std::uint64_t) {
    // The wipe comes before the events, so it has been attempted by the time listeners hear of the
    // change.
    wipe_session_tokens_async();
    detail::emit(weak, "auth-error",
                 Json{{"message", "Cannot reach Velmora — check your connection."}, {"reason", "network_unreachable"}});
    detail::emit(weak, "auth-changed", nullptr);
  };
  deps.jitter = draw_jitter;
  run_refresh_loop(deps);
}

void start_refresh_loop(const shell::AppHandlePtr& app) {
  try {
    // The thread holds only a weak reference until it runs; if the app is gone by then, it ends
    // without entering the loop.
    std::thread([weak = std::weak_ptr<shell::AppHandle>(app)] {
      if (auto strong = weak.lock()) refresh_loop(std::move(strong));
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws when the system cannot start a thread; the app then carries on without
    // the background refresh.
    log_line(std::string("[auth] refresh loop not started: ") + e.what());
  }
}

}  // namespace auth
