#include "dispatcher/catalogue.hpp"

namespace dispatcher {
namespace {

constexpr std::array<std::string_view, kCommandCount> kNames = {
    "sign_in",
    "cancel_sign_in",
    "sign_out",
    "sign_out_scoped",
    "reset_device_identity",
    "get_auth_status",
    "get_session_status",
    "run_system_check",
    "upload_report",
    "flush_pending_reports",
    "sidecar_control",
    "restart_sidecar",
    "restart_zarn_sidecar",
    "get_zarn_ws_url",
    "zarn_swap_token",
    "zarn_reload_kb",
    "get_app_version",
    "quit_app",
    "read_env",
    "open_macos_permission_pane",
    "open_privacy_settings",
    "boot_trace",
    "read_boot_trace",
    "measure_viewing_distance_cm",
    "publish_report",
    "publish_logs",
    "set_capturable",
    "set_transcript_window",
    "set_click_through",
    "disable_click_through",
    "cursor_position",
    "align_hud_to_eyeline",
    "toggle_dock_icon",
    "set_desktop_restore",
    "hide_all_windows",
    "list_capture_windows",
    "capture_window_png",
    "persist_turn",
    "persist_transcript",
    "load_persisted_turns",
    "remove_all_data",
};

}  // namespace

std::optional<Command> match_command(std::string_view name) noexcept {
  switch (name.size()) {
    case 7:
      if (name == "sign_in") return Command::signIn;
      break;
    case 8:
      if (name == "sign_out") return Command::signOut;
      if (name == "quit_app") return Command::quitApp;
      if (name == "read_env") return Command::readEnv;
      break;
    case 10:
      if (name == "boot_trace") return Command::bootTrace;
      break;
    case 12:
      if (name == "publish_logs") return Command::publishLogs;
      if (name == "persist_turn") return Command::persistTurn;
      break;
    case 13:
      if (name == "upload_report") return Command::uploadReport;
      break;
    case 14:
      if (name == "cancel_sign_in") return Command::cancelSignIn;
      if (name == "zarn_reload_kb") return Command::zarnReloadKb;
      if (name == "publish_report") return Command::publishReport;
      if (name == "set_capturable") return Command::setCapturable;
      break;
    case 15:
      if (name == "sign_out_scoped") return Command::signOutScoped;
      if (name == "get_auth_status") return Command::getAuthStatus;
      if (name == "sidecar_control") return Command::sidecarControl;
      if (name == "restart_sidecar") return Command::restartSidecar;
      if (name == "get_zarn_ws_url") return Command::getZarnWsUrl;
      if (name == "zarn_swap_token") return Command::zarnSwapToken;
      if (name == "get_app_version") return Command::getAppVersion;
      if (name == "read_boot_trace") return Command::readBootTrace;
      if (name == "cursor_position") return Command::cursorPosition;
      if (name == "remove_all_data") return Command::removeAllData;
      break;
    case 16:
      if (name == "run_system_check") return Command::runSystemCheck;
      if (name == "toggle_dock_icon") return Command::toggleDockIcon;
      if (name == "hide_all_windows") return Command::hideAllWindows;
      break;
    case 17:
      if (name == "set_click_through") return Command::setClickThrough;
      break;
    case 18:
      if (name == "get_session_status") return Command::getSessionStatus;
      if (name == "capture_window_png") return Command::captureWindowPng;
      if (name == "persist_transcript") return Command::persistTranscript;
      break;
    case 19:
      if (name == "set_desktop_restore") return Command::setDesktopRestore;
      break;
    case 20:
      if (name == "restart_zarn_sidecar") return Command::restartZarnSidecar;
      if (name == "align_hud_to_eyeline") return Command::alignHudToEyeline;
      if (name == "list_capture_windows") return Command::listCaptureWindows;
      if (name == "load_persisted_turns") return Command::loadPersistedTurns;
      break;
    case 21:
      if (name == "reset_device_identity") return Command::resetDeviceIdentity;
      if (name == "flush_pending_reports") return Command::flushPendingReports;
      if (name == "open_privacy_settings") return Command::openPrivacySettings;
      if (name == "set_transcript_window") return Command::setTranscriptWindow;
      if (name == "disable_click_through") return Command::disableClickThrough;
      break;
    case 26:
      if (name == "open_macos_permission_pane") return Command::openMacosPermissionPane;
      break;
    case 27:
      if (name == "measure_viewing_distance_cm") return Command::measureViewingDistanceCm;
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::string_view command_name(Command command) noexcept { return kNames[static_cast<std::size_t>(command)]; }

Runs runs(Command command) noexcept {
  switch (command) {
    case Command::signIn:
    case Command::signOut:
    case Command::signOutScoped:
    case Command::resetDeviceIdentity:
    case Command::getAuthStatus:
    case Command::getSessionStatus:
    case Command::runSystemCheck:
    case Command::uploadReport:
    case Command::flushPendingReports:
    case Command::zarnSwapToken:
    case Command::zarnReloadKb:
    case Command::setTranscriptWindow:
    case Command::listCaptureWindows:
    case Command::captureWindowPng:
      return Runs::async;
    default:
      return Runs::sync;
  }
}

}  // namespace dispatcher
