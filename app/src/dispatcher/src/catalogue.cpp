/*
 * Binds each command name to a small function that decodes its arguments and calls the module
 * doing the work, and finds an entry by name. A lookup goes from the name's length to a range of
 * `start`, through the positions in `order`, to the table entry. The index, the longest length and
 * the duplicate check are all computed from the table at compile time, so a new entry needs no
 * second edit. Everything here is constant, so lookups from several threads need no lock.
 */
#include "dispatcher/catalogue.hpp"

#include <algorithm>
#include <array>

#include "auth/sign_in.hpp"
#include "auth/sign_out.hpp"
#include "auth/status.hpp"
#include "boot_trace/boot_trace.hpp"
#include "dispatcher/handler.hpp"
#include "dispatcher/small_commands.hpp"
#include "hud_windows/commands.hpp"
#include "hud_windows/companions.hpp"
#include "hud_windows/desktop_restore.hpp"
#include "hud_windows/hud.hpp"
#include "remove_all/remove_all.hpp"
#include "report_files/report_files.hpp"
#include "report_upload/report_upload.hpp"
#include "session_status/session_status.hpp"
#include "session_store/session_store.hpp"
#include "sidecar/sidecar.hpp"
#include "sidecar_zarn/sidecar_zarn.hpp"
#include "system_check/system_check.hpp"
#include "viewing_distance/viewing_distance.hpp"
#include "vision_capture/vision_capture.hpp"

namespace dispatcher {
namespace {

using sidecar::SidecarHandle;
using sidecar_zarn::ZarnSidecarHandle;
// The template argument selects the state; the string only names it in the "state not managed"
// error, so the two have to be kept in step by hand.
constexpr auto pkce = managed<auth::PkceState>("PkceState");
constexpr auto daemon = managed<SidecarHandle>("SidecarHandle");
constexpr auto engine = managed<ZarnSidecarHandle>("ZarnSidecarHandle");
constexpr Runs sync = Runs::sync;
constexpr Runs async = Runs::async;
constexpr Runs long_wait = Runs::long_wait;

// The command form of remove_all_data (the module also has a form over explicit targets).
Reply remove_all_data(const shell::AppHandlePtr& a, const std::string& scope) {
  // `run` deduces its body type from a single callable, so this wrapper fixes the form that takes
  // a scope.
  return remove_all::remove_all_data(a, scope);
}

// The screen and camera layers: one registered with the shell as managed state (tests register
// scripted ones), else this desktop's. Taking the app by value lets it go before the blocking work.
template <class Layer, class Make>
std::shared_ptr<Layer> layer_of(shell::AppHandlePtr a, Make make) {
  // A registered layer is shared with its other users. `make` runs only when there is none, and
  // its result is not registered here, so the next call makes another.
  if (auto registered = a->try_state<Layer>()) return registered;
  return std::shared_ptr<Layer>(make());
}

Reply measure_viewing_distance_cm(shell::AppHandlePtr a) {
  // This is a statement of its own so that the moved app handle is gone before the measurement
  // starts. `run` moves its decoded handle into `a`, so no copy stays behind there, and `cameras`
  // alone keeps the layer alive.
  const auto cameras = layer_of<platform_camera::CameraHost>(std::move(a), viewing_distance::default_cameras);
  return viewing_distance::measure_viewing_distance_cm(*cameras);
}

Reply list_capture_windows(shell::AppHandlePtr a) {
  // The temporary layer pointer lives until the end of the full expression, so the layer outlasts
  // the call that uses it.
  return vision_capture::list_capture_windows(
      layer_of<platform_screen::ScreenSource>(std::move(a), vision_capture::default_screen));
}

Reply capture_window_png(shell::AppHandlePtr a, std::uint32_t window_id) {
  return vision_capture::capture_window_png(
      layer_of<platform_screen::ScreenSource>(std::move(a), vision_capture::default_screen), window_id);
}

// The command form of sign_in (the module's form also takes the flow's timings).
Reply sign_in(const shell::AppHandlePtr& a, auth::PkceState& state) { return auth::sign_in(a, state); }

// Each lambda captures nothing, which is what lets it convert to the plain function pointer in
// Command. The parameters after the body must follow the body's own argument order. That order
// also decides which error is answered: `sign_in` after the app has ended reports the ended app,
// not the missing PkceState. A body that returns void, such as the restart lambdas, is answered
// with JSON null.
constexpr std::array kCatalogue = std::to_array<Command>({
    // Account, reports and system check.
    {"sign_in", async, [](const Call& c) { return run(c, sign_in, app, pkce); }},
    {"cancel_sign_in", sync, [](const Call& c) { return run(c, auth::cancel_sign_in, pkce); }},
    {"sign_out", async, [](const Call& c) { return run(c, auth::sign_out, app); }},
    {"sign_out_scoped", async, [](const Call& c) { return run(c, auth::sign_out_scoped, app, text("scope")); }},
    {"reset_device_identity", async, [](const Call& c) { return run(c, auth::reset_device_identity, app); }},
    {"get_auth_status", async, [](const Call& c) { return run(c, auth::get_auth_status); }},
    {"get_session_status", async, [](const Call& c) { return run(c, session_status::get_session_status, app); }},
    // Its probes wait on the back end, the engine (up to 45 s) and the keychain.
    {"run_system_check", long_wait,
     [](const Call& c) { return run(c, system_check::run_system_check, app, maybe_text("audioMode")); }},
    {"upload_report", async,
     [](const Call& c) {
       // These are three strings in a row, so the compiler would accept swapped keys; their order
       // has to match the parameters of upload_report.
       return run(c, report_upload::upload_report, app, text("logPath"), text("htmlPath"), text("reason"));
     }},
    {"flush_pending_reports", async, [](const Call& c) { return run(c, report_upload::flush_pending_reports, app); }},

    // The two child processes.
    {"sidecar_control", sync,
     [](const Call& c) { return run(c, sidecar::sidecar_control, maybe_text("cmd"), maybe_json("payload"), daemon); }},
    {"restart_sidecar", sync, [](const Call& c) { return run(c, [](auto h) { h->restart(); }, daemon); }},
    {"restart_zarn_sidecar", sync, [](const Call& c) { return run(c, [](auto h) { h->restart(); }, engine); }},
    {"get_zarn_ws_url", sync, [](const Call& c) { return run(c, sidecar_zarn::get_zarn_ws_url); }},
    {"zarn_swap_token", async, [](const Call& c) { return run(c, sidecar_zarn::zarn_swap_token); }},
    {"zarn_reload_kb", async, [](const Call& c) { return run(c, sidecar_zarn::zarn_reload_kb); }},

    // Small commands of the shell itself.
    {"get_app_version", sync, [](const Call& c) { return run(c, get_app_version); }},
    {"quit_app", sync, [](const Call& c) { return run(c, quit_app, app); }},
    {"read_env", sync, [](const Call& c) { return run(c, read_process_env, text("key")); }},
    {"open_macos_permission_pane", sync,
     [](const Call& c) { return run(c, open_macos_permission_pane, text("pane")); }},
    {"open_privacy_settings", sync, [](const Call& c) { return run(c, open_privacy_settings, text("uri")); }},
    {"boot_trace", sync,
     [](const Call& c) { return run(c, boot_trace::boot_trace, text("phase"), text("detail")); }},
    {"read_boot_trace", sync, [](const Call& c) { return run(c, boot_trace::read_boot_trace); }},

    // Files: reports, session records, remove all data.
    {"publish_report", sync,
     [](const Call& c) {
       // Here the reason comes before the two contents, whereas upload_report takes it last.
       return run(c, report_files::publish_report, app, text("reason"), text("logContent"), text("htmlContent"));
     }},
    {"publish_logs", sync, [](const Call& c) { return run(c, report_files::publish_logs, app, text("content")); }},
    {"persist_turn", sync,
     [](const Call& c) { return run(c, session_store::persist_turn, app, text("sessionId"), text("turnJson")); }},
    {"persist_transcript", sync,
     [](const Call& c) { return run(c, session_store::persist_transcript, app, text("sessionId"), text("lineJson")); }},
    {"load_persisted_turns", sync,
     [](const Call& c) { return run(c, session_store::load_persisted_turns, app, text("sessionId")); }},
    {"remove_all_data", sync, [](const Call& c) { return run(c, remove_all_data, app, text("scope")); }},

    // Windows, camera and screen capture.
    // A camera session takes four frame intervals and the face search (seconds with a slow
    // camera): off the thread that delivers calls (the GTK main loop), and off the shared workers.
    {"measure_viewing_distance_cm", long_wait, [](const Call& c) { return run(c, measure_viewing_distance_cm, app); }},
    {"set_capturable", sync, [](const Call& c) { return run(c, hud_windows::set_capturable, app, flag("capturable")); }},
    {"set_transcript_window", async,
     [](const Call& c) { return run(c, hud_windows::set_transcript_window, app, flag("show")); }},
    {"set_click_through", sync, [](const Call& c) { return run(c, hud_windows::set_click_through, app, flag("enabled")); }},
    {"disable_click_through", sync, [](const Call& c) { return run(c, hud_windows::disable_click_through, app); }},
    {"cursor_position", sync, [](const Call& c) { return run(c, hud_windows::cursor_position, app); }},
    // The eye line moves the calling window.
    {"align_hud_to_eyeline", sync, [](const Call& c) { return run(c, hud_windows::align_hud_to_eyeline, app, window); }},
    {"toggle_dock_icon", sync, [](const Call& c) { return run(c, hud_windows::toggle_dock_icon, app, flag("show")); }},
    {"set_desktop_restore", sync,
     [](const Call& c) { return run(c, desktop_restore::set_desktop_restore_impl, app, flag("show")); }},
    {"hide_all_windows", sync, [](const Call& c) { return run(c, hud_windows::hide_all_windows, app); }},
    {"list_capture_windows", async, [](const Call& c) { return run(c, list_capture_windows, app); }},
    {"capture_window_png", async,
     [](const Call& c) { return run(c, capture_window_png, app, window_id("windowId")); }},
});

// The catalogue's positions grouped by name length, so a match compares only names of its length.
constexpr std::size_t kLongestName = std::ranges::max(kCatalogue, {}, [](const Command& c) {
                                       // The projection compares entries by name length, and the
                                       // size of the winning name is then read. At present that is
                                       // measure_viewing_distance_cm, with 27 bytes.
                                       return c.name.size();
                                     }).name.size();

// `order` holds table positions sorted by name length. `start` has two slots more than the longest
// length: one because lengths count from 0, and one so that `start[n + 1]` also exists for the
// longest name.
struct LengthIndex {
  std::array<std::uint8_t, kCatalogue.size()> order{};
  std::array<std::uint8_t, kLongestName + 2> start{};  // order[start[n] .. start[n + 1]) have length n
};

constexpr LengthIndex index_by_length() {
  // Positions and running totals are stored in single bytes, and the last total equals the table
  // size, so 255 entries is the limit.
  static_assert(kCatalogue.size() < 256);
  LengthIndex index;
  // Each name is counted one slot above its length, so that the running sum below yields where a
  // group begins, not where it ends. The one name of length 7 adds 1 to start[8], and the three of
  // length 8 add 3 to start[9].
  for (const auto& command : kCatalogue) ++index.start[command.name.size() + 1];
  // After the sum start[7] is 0, start[8] is 1 and start[9] is 4, so names of length 8 occupy
  // order[1] to order[3].
  for (std::size_t n = 1; n < index.start.size(); ++n) index.start[n] += index.start[n - 1];
  // The fill advances a copy, because `start` must keep the group bounds for lookups.
  auto next = index.start;
  // Walking the table in order keeps that order inside each group: sign_out, quit_app and
  // read_env, at positions 2, 17 and 18, land in order[1], order[2] and order[3].
  for (std::size_t i = 0; i < kCatalogue.size(); ++i)
    index.order[next[kCatalogue[i].name.size()]++] = static_cast<std::uint8_t>(i);
  return index;
}
constexpr LengthIndex kByLength = index_by_length();

// Compares each pair once, during compilation. Without this check a repeated name would build, and
// its later entry could never be reached, since a lookup stops at the first match.
constexpr bool names_unique() {
  for (std::size_t i = 0; i < kCatalogue.size(); ++i)
    for (std::size_t j = i + 1; j < kCatalogue.size(); ++j)
      if (kCatalogue[i].name == kCatalogue[j].name) return false;
  return true;
}
static_assert(names_unique(), "a command name appears twice in the catalogue");

}  // namespace

// The span views a constant with static storage, so it and pointers to its entries stay valid for
// the whole run.
std::span<const Command> catalogue() noexcept { return kCatalogue; }

const Command* match_command(std::string_view name) noexcept {
  // This guard must come first: a longer name would index past the end of `start`. An empty name
  // passes it and finds an empty range.
  if (name.size() > kLongestName) return nullptr;
  // "read_env" has 8 bytes and is compared with order[1] to order[3] only. A 9-byte name compares
  // with nothing, because start[9] and start[10] are both 4.
  for (auto i = kByLength.start[name.size()]; i < kByLength.start[name.size() + 1]; ++i)
    if (kCatalogue[kByLength.order[i]].name == name) return &kCatalogue[kByLength.order[i]];
  return nullptr;
}

}  // namespace dispatcher
