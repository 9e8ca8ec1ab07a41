#pragma once
// The catalogue of the app's own commands and the exact, allocation-free match of a command name
// against it: the name is switched on its length, then compared with the names of that length.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace dispatcher {

enum class Command : std::uint8_t {
  signIn,
  cancelSignIn,
  signOut,
  signOutScoped,
  resetDeviceIdentity,
  getAuthStatus,
  getSessionStatus,
  runSystemCheck,
  uploadReport,
  flushPendingReports,
  sidecarControl,
  restartSidecar,
  restartZarnSidecar,
  getZarnWsUrl,
  zarnSwapToken,
  zarnReloadKb,
  getAppVersion,
  quitApp,
  readEnv,
  openMacosPermissionPane,
  openPrivacySettings,
  bootTrace,
  readBootTrace,
  measureViewingDistanceCm,
  publishReport,
  publishLogs,
  setCapturable,
  setTranscriptWindow,
  setClickThrough,
  disableClickThrough,
  cursorPosition,
  alignHudToEyeline,
  toggleDockIcon,
  setDesktopRestore,
  hideAllWindows,
  listCaptureWindows,
  captureWindowPng,
  persistTurn,
  persistTranscript,
  loadPersistedTurns,
  removeAllData,
};

inline constexpr std::size_t kCommandCount = 41;

// Exact, case-sensitive, whole-string match; nothing else (no prefix, alias or case folding).
std::optional<Command> match_command(std::string_view name) noexcept;

std::string_view command_name(Command command) noexcept;

enum class Runs : std::uint8_t { sync, async };
// Sync commands run inside the dispatcher call; async ones as a task on the async runtime.
Runs runs(Command command) noexcept;

}  // namespace dispatcher
