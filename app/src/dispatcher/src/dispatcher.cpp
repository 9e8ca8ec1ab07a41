#include "dispatcher/dispatcher.hpp"

#include <cstdlib>
#include <exception>

#include "boot_trace/boot_trace.hpp"
#include "dispatcher/args.hpp"
#include "dispatcher/catalogue.hpp"
#include "dispatcher/small_commands.hpp"
#include "dispatcher/unbuilt_commands.hpp"
#include "remove_all/remove_all.hpp"
#include "reports/report_files.hpp"
#include "services/account.hpp"
#include "services/runtime.hpp"
#include "services/sidecar.hpp"
#include "session_store/session_store.hpp"
#include "hud_windows/commands.hpp"
#include "hud_windows/companions.hpp"
#include "hud_windows/desktop_restore.hpp"
#include "hud_windows/hud.hpp"

#ifndef SONAVOX_VERSION
#error "SONAVOX_VERSION must be defined by the build"
#endif

namespace dispatcher {
namespace {

using Reply = Result<Json>;

// Runs `body` with the decoded values, or answers the first decoding failure in parameter order.
template <class Body, class... Decoded> Reply with(Body&& body, Decoded&&... decoded) {
  const std::string* failure = nullptr;
  ((failure || decoded ? void() : void(failure = &decoded.error())), ...);
  if (failure) return std::unexpected(*failure);
  return body(std::move(*decoded)...);
}

// A managed state registered with the shell at start-up; a call that races setup finds none.
template <class T>
Result<std::shared_ptr<T>> managed(const shell::AppHandlePtr& app, std::string_view type, std::string_view command) {
  if (auto state = app->try_state<T>()) return state;
  return std::unexpected("state not managed: " + std::string(type) + " (command " + std::string(command) + ")");
}

Reply run(Command command, const shell::AppHandlePtr& app, const shell::Invoke& call) {
  const Json& args = call.args;
  const auto name = command_name(command);
  auto text = [&](std::string_view key) { return required_arg<std::string>(args, key, name); };
  auto flag = [&](std::string_view key) { return required_arg<bool>(args, key, name); };
  auto pkce = [&] { return managed<auth::PkceState>(app, "PkceState", name); };
  auto daemon = [&] { return managed<sidecar::SidecarHandle>(app, "SidecarHandle", name); };
  auto engine = [&] { return managed<sidecar_zarn::ZarnSidecarHandle>(app, "ZarnSidecarHandle", name); };

  switch (command) {
    // Account, reports and system check.
    case Command::signIn:
      return with([&](auto state) { return auth::sign_in(app, *state); }, pkce());
    case Command::cancelSignIn:
      return with([&](auto state) { return auth::cancel_sign_in(*state); }, pkce());
    case Command::signOut:
      return auth::sign_out(app);
    case Command::signOutScoped:
      return with([&](auto scope) { return auth::sign_out_scoped(app, scope); }, text("scope"));
    case Command::resetDeviceIdentity:
      return auth::reset_device_identity(app);
    case Command::getAuthStatus:
      return auth::get_auth_status();
    case Command::getSessionStatus:
      return session_status::get_session_status();
    case Command::runSystemCheck:
      return with([&](auto mode) { return system_check::run_system_check(app, mode); }, text("audioMode"));
    case Command::uploadReport:
      return with([&](auto log, auto html, auto reason) { return reports::upload_report(log, html, reason); },
                  text("logPath"), text("htmlPath"), text("reason"));
    case Command::flushPendingReports:
      return reports::flush_pending_reports(app);

    // The two child processes.
    case Command::sidecarControl:
      return with([&](auto cmd, auto payload, auto handle) { return sidecar::sidecar_control(*handle, cmd, payload); },
                  optional_arg<std::string>(args, "cmd", name), optional_arg<Json>(args, "payload", name), daemon());
    case Command::restartSidecar:
      return with([&](auto handle) -> Reply { handle->restart(); return nullptr; }, daemon());
    case Command::restartZarnSidecar:
      return with([&](auto handle) -> Reply { handle->restart(); return nullptr; }, engine());
    case Command::getZarnWsUrl:
      boot_trace::step("cmd", "get_zarn_ws_url ENTERED");
      return Json(zarn::get_zarn_ws_url());
    case Command::zarnSwapToken:
      return zarn::zarn_swap_token();
    case Command::zarnReloadKb:
      return zarn::zarn_reload_kb();

    // Small commands of the shell itself.
    case Command::getAppVersion:
      boot_trace::step("cmd", "get_app_version ENTERED");
      return Json(SONAVOX_VERSION);
    case Command::quitApp:
      app->exit(0);
      return nullptr;
    case Command::readEnv:
      return with(
          [](auto key) -> Reply {
            auto value = read_env(key, [](const char* n) { return std::getenv(n); });
            return value ? Json(*value) : Json(nullptr);
          },
          text("key"));
    case Command::openMacosPermissionPane:
      return with([](auto pane) { return SettingsOpener::from_environment().open_permission_pane(pane); },
                  text("pane"));
    case Command::openPrivacySettings:
      return with([](auto uri) { return SettingsOpener::from_environment().open_privacy_settings(uri); },
                  text("uri"));
    case Command::bootTrace:
      return with([](auto phase, auto detail) -> Reply { boot_trace::boot_trace(phase, detail); return nullptr; },
                  text("phase"), text("detail"));
    case Command::readBootTrace:
      return Json(boot_trace::read_boot_trace());

    // Files: reports, session records, remove all data.
    case Command::publishReport:
      return with([&](auto reason, auto log, auto html) { return reports::publish_report(app, reason, log, html); },
                  text("reason"), text("logContent"), text("htmlContent"));
    case Command::publishLogs:
      return with([&](auto content) { return reports::publish_logs(app, content); }, text("content"));
    case Command::persistTurn:
      return with([&](auto id, auto turn) { return session_store::persist_turn(app, id, turn); }, text("sessionId"),
                  text("turnJson"));
    case Command::persistTranscript:
      return with([&](auto id, auto line) { return session_store::persist_transcript(app, id, line); },
                  text("sessionId"), text("lineJson"));
    case Command::loadPersistedTurns:
      return with([&](auto id) { return session_store::load_persisted_turns(app, id); }, text("sessionId"));
    case Command::removeAllData:
      return with([&](auto scope) { return remove_all::remove_all_data(app, scope); }, text("scope"));

    // Window, camera and capture commands.
    case Command::measureViewingDistanceCm:
      return unbuilt::measure_viewing_distance_cm(app);
    case Command::setCapturable:
      return with([&](auto on) { return hud_windows::set_capturable(app, on); }, flag("capturable"));
    case Command::setTranscriptWindow:
      return with([&](auto show) { return hud_windows::set_transcript_window(app, show); }, flag("show"));
    case Command::setClickThrough:
      return with([&](auto on) { return hud_windows::set_click_through(app, on); }, flag("enabled"));
    case Command::disableClickThrough:
      return hud_windows::disable_click_through(app);
    case Command::cursorPosition:
      return hud_windows::cursor_position(app);
    case Command::alignHudToEyeline:
      return hud_windows::align_hud_to_eyeline(app, call.window_label);
    case Command::toggleDockIcon:
      return with([&](auto show) { return hud_windows::toggle_dock_icon(app, show); }, flag("show"));
    case Command::setDesktopRestore:
      return with([&](auto show) -> Reply { desktop_restore::set_desktop_restore_impl(app, show); return nullptr; },
                  flag("show"));
    case Command::hideAllWindows:
      return hud_windows::hide_all_windows(app);
    case Command::listCaptureWindows:
      return unbuilt::list_capture_windows(app);
    case Command::captureWindowPng:
      return with([&](auto id) { return unbuilt::capture_window_png(app, id); },
                  required_arg<std::uint32_t>(args, "windowId", name));
  }
  return std::unexpected(std::string(name) + ": no handler");
}

// No exception leaves a handler: it becomes the call's error text.
Reply run_guarded(Command command, const shell::AppHandlePtr& app, const shell::Invoke& call) {
  try {
    return run(command, app, call);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(command_name(command)) + ": " + e.what());
  } catch (...) {
    return std::unexpected(std::string(command_name(command)) + ": unexpected failure");
  }
}

}  // namespace

shell::InvokeHandler make_dispatcher() {
  return [](const shell::AppHandlePtr& app, shell::Invoke call) {
    auto command = match_command(call.command);
    if (!command) return false;
    if (runs(*command) == Runs::sync) {
      call.resolver->answer(run_guarded(*command, app, call));
      return true;
    }
    app_runtime::spawn(std::string(command_name(*command)), [command = *command, app, call] {
      call.resolver->answer(run_guarded(command, app, call));
    });
    return true;
  };
}

}  // namespace dispatcher
