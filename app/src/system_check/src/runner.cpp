/*
 * Runs the system check phase by phase and gathers the results in a fixed order. The session item
 * comes first, because later probes use its token; unless it is Ok, the items in kWaitingOnSession
 * are added as skipped and no other probe runs. Within a later phase the probes run at once, each
 * on its own thread, and the next phase waits for all of them. run_system_check builds the world
 * from the app and returns JSON, while run_system_check_in works on a given world and writes the
 * log.
 */
#include "system_check/system_check.hpp"

#include <unistd.h>

#include <array>
#include <future>

#include "app_runtime/runtime.hpp"
#include "base/debug_quote.hpp"
#include "boot_trace/boot_trace.hpp"
#include "fd_io/fd_io.hpp"

namespace system_check {
namespace {

using Clock = std::chrono::steady_clock;

void log_line(std::string line) { fd_io::write_line(STDERR_FILENO, std::move(line)); }

void emit_phase(const ProbeWorld& world, std::string_view phase) {
  boot_trace::step("syscheck", "phase " + std::string(phase));
  log_line("[syscheck] phase: " + std::string(phase));
  if (!world.announce) return;
  try {
    world.announce(phase);
  } catch (...) {
    // best effort: a phase that cannot be announced changes nothing of the run
  }
}

// A failed read and an empty keychain look the same here: no token and `timed_out` false. Only a
// timeout is kept apart, because it says nothing about whether the user is signed in.
struct FirstRead {
  bool timed_out = false;
  std::optional<std::string> token;
};

// A keychain read on the blocking pool, waited for at most `limit`. A read that outlives the
// limit is left to finish on its own: the slot it answers into is shared with it.
FirstRead read_token_within(const ProbeWorld& world, std::chrono::milliseconds limit) {
  auto slot = std::make_shared<std::promise<TokenRead>>();
  auto answer = slot->get_future();
  // `read` is copied out of the world because the task may still run after the caller, and the
  // world with it, has gone.
  app_runtime::post_blocking([slot, read = world.read_token] {
    // Both handlers turn an exception into an error value, so the waiting side gets a TokenRead to
    // look at and not a rethrown exception.
    try {
      slot->set_value(read());
    } catch (const std::exception& e) {
      slot->set_value(std::unexpected(std::string("keychain join: ") + e.what()));
    } catch (...) {
      slot->set_value(std::unexpected(std::string("keychain join: unknown failure")));
    }
  });
  if (answer.wait_for(limit) != std::future_status::ready) return {true, std::nullopt};
  auto read = answer.get();
  if (!read) {
    log_line("[syscheck] keychain: " + read.error());
    // Not timed out and no token, which check_auth then reports as not signed in.
    return {};
  }
  return {false, std::move(*read)};
}

// The probes of one phase run at once; the phase ends with the slowest. A probe that throws
// becomes a failed result of its own item.
template <std::size_t N>
std::array<CheckResult, N> together(const std::array<std::function<CheckResult()>, N>& probes,
                                    const std::array<std::pair<std::string_view, std::string_view>, N>& items,
                                    const std::array<bool, N>& blocking) {
  std::array<std::future<CheckResult>, N> running;
  // The explicit policy forces a thread per probe. With the default one, a probe may be put off
  // until get() is called, and the probes could then run one after another.
  for (std::size_t i = 0; i < N; ++i) running[i] = std::async(std::launch::async, probes[i]);
  std::array<CheckResult, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    try {
      // Collected by index, so the order of the results doesn't depend on which probe finishes
      // first. The index also ties a probe to its entry in `items` and `blocking`, so the three
      // lists must be in the same order.
      out[i] = running[i].get();
    } catch (const std::exception& e) {
      out[i] = CheckResult::fail(items[i].first, items[i].second, blocking[i], 0,
                                 std::string("probe panicked: ") + e.what(), FixAction::retry());
    }
  }
  return out;
}

void append(std::vector<CheckResult>& list, auto&& results) {
  // Moves out of the elements, so the array passed in is not to be read afterwards.
  for (auto& r : results) list.push_back(std::move(r));
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kWaitingOnSession = {{
    {item::mic, item::mic_label},
    {item::screen, item::screen_label},
    {item::api, item::api_label},
    {item::engine, item::engine_label},
    {item::gemini, item::gemini_label},
    {item::assemblyai, item::assemblyai_label},
    {item::speechmatics, item::speechmatics_label},
    {item::deepgram, item::deepgram_label},
}};

std::vector<CheckResult> stopped_at_session(std::vector<CheckResult> list) {
  // These entries are non-blocking even where the real probe would block: the session item at the
  // head of the list is the one that holds things up.
  for (auto [id, label] : kWaitingOnSession)
    list.push_back({id, label, false, Status::Skip, "Waiting on session", FixAction::none(), 0});
  return list;
}

}  // namespace

// Only the exact text "mic_only" turns stereo off; a missing, empty or unknown mode counts as
// stereo.
bool stereo_mode(const std::optional<std::string>& audio_mode) { return !(audio_mode && *audio_mode == "mic_only"); }

std::vector<CheckResult> run_all(const ProbeWorld& world, bool stereo) {
  std::vector<CheckResult> list;
  emit_phase(world, "session");
  auto first = read_token_within(world, world.limits.keychain);
  if (first.timed_out) {
    list.push_back(CheckResult::fail(item::auth, item::auth_label, true, 0,
                                     "Keychain didn't respond in 3s — will re-check when it wakes up.",
                                     FixAction::retry()));
    return stopped_at_session(std::move(list));
  }
  list.push_back(check_auth(world, first.token));
  if (list.back().status != Status::Ok) return stopped_at_session(std::move(list));

  // The session probe may have refreshed the pair: the later probes take the stored token.
  auto token = first.token;
  // If this read times out, fails or finds nothing, the token from the first read stays in use.
  if (auto second = read_token_within(world, world.limits.keychain); !second.timed_out && second.token)
    token = std::move(second.token);

  emit_phase(world, "permissions");
  // The lambdas refer to this function's variables, which works because `together` waits for all
  // its probes before it returns. In mic-only mode the flags at the end become true, false, false.
  append(list, together<3>({[&] { return check_mic_tcc(world); }, [&] { return check_screen_tcc(world, stereo); },
                            [&] { return check_sys_audio(world, stereo); }},
                           {{{item::mic, item::mic_label},
                             {item::screen, item::screen_label},
                             {item::sys_audio, item::sys_audio_label}}},
                           {true, stereo, stereo}));
  emit_phase(world, "services");
  append(list, together<2>({[&] { return check_api_health(world); }, [&] { return check_bun_sidecar(world); }},
                           {{{item::api, item::api_label}, {item::engine, item::engine_label}}}, {true, true}));
  emit_phase(world, "llm");
  append(list,
         together<4>({[&] { return check_gemini(world, token); }, [&] { return check_assemblyai(world, token); },
                      [&] { return check_speechmatics(world, token); }, [&] { return check_deepgram(world, token); }},
                     {{{item::gemini, item::gemini_label},
                       {item::assemblyai, item::assemblyai_label},
                       {item::speechmatics, item::speechmatics_label},
                       {item::deepgram, item::deepgram_label}}},
                     {true, false, false, false}));
  emit_phase(world, "done");
  return list;
}

std::vector<CheckResult> run_system_check_in(const ProbeWorld& world, const std::optional<std::string>& audio_mode) {
  const bool stereo = stereo_mode(audio_mode);
  boot_trace::step("syscheck", "command ENTERED");
  // The quotes tell a missing mode, logged as None, from a mode whose text is "None".
  log_line("[syscheck] START audio_mode=" + (audio_mode ? base::debug_quoted(*audio_mode) : std::string("None")) +
           " stereo=" + (stereo ? "true" : "false"));
  const auto start = Clock::now();
  auto results = run_all(world, stereo);
  // Logged after the run, in list order, so that probes running at once can't mix up these lines.
  for (const auto& r : results) log_line(result_line(r));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log_line("[syscheck] DONE " + std::to_string(results.size()) + " checks in " + std::to_string(took) + "ms");
  return results;
}

base::Result<base::Json> run_system_check(const shell::AppHandlePtr& app,
                                          const std::optional<std::string>& audio_mode) {
  // The temporary world lives until the whole expression is done, and so through the entire run.
  return to_json(run_system_check_in(app_world(app), audio_mode));
}

}  // namespace system_check
