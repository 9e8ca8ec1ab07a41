/*
 * Implements the small commands, chiefly a filtered read of environment variables and the opening
 * of settings pages. A variable name passes a deny check and then an allow check before the
 * lookup, which is a parameter so that the rules do not depend on the real environment. A settings
 * command builds a SettingsOpener on the current PATH, which maps a pane to a GNOME panel through
 * one table and starts the program if it is found. The request log is shared by all openers and
 * guarded by one mutex.
 */
#include "dispatcher/small_commands.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/utf8.hpp"
#include "boot_trace/boot_trace.hpp"
#include "process/child.hpp"
#include "process/find_program.hpp"

#ifndef SONAVOX_VERSION
#error "SONAVOX_VERSION must be defined by the build"
#endif

namespace dispatcher {
namespace {

// Matched as substrings of the upper-cased key, so new entries must be written in upper case.
constexpr std::array<std::string_view, 6> kDenyWords = {"SECRET",      "TOKEN",  "PASSWORD",
                                                        "PRIVATE_KEY", "APIKEY", "API_KEY"};
constexpr std::array<std::string_view, 5> kAllowedNames = {"SVC_BEAT_EDIT_SIM_MIN", "SVC_BEAT_TAIL_WORDS",
                                                           "SVC_BEAT_TAIL_MATCH_MIN", "SVC_BEAT_ADVANCE_DEBOUNCE_MS",
                                                           "VELMORA_QUIET_LOGS"};

struct Pane {
  std::string_view name, url, gnome_panel;
};
// An empty gnome_panel marks a pane that is known but has no panel to open, which is different
// from a name absent from the table.
constexpr std::array<Pane, 3> kPanes = {{
    {"camera", "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera", "camera"},
    {"screen_recording", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture", ""},
    {"microphone", "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", "microphone"},
}};

const Pane* find_pane(std::string_view name) {
  for (const auto& pane : kPanes)
    if (pane.name == name) return &pane;
  return nullptr;
}

// A function-local static is built on first use, even with several threads, so recording does not
// depend on the order in which other statics are initialised.
std::mutex& record_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<SettingsRequest>& record_log() {
  static std::vector<SettingsRequest> log;
  return log;
}
void record(SettingsRequest request) {
  // The line is printed before the lock is taken, which keeps stderr output out of the critical
  // section, and before the request is moved from.
  std::fprintf(stderr, "[settings] %s %s → %s\n", request.command.c_str(), request.target.c_str(),
               request.opened.empty() ? "recorded, nothing opened" : request.opened.c_str());
  std::lock_guard lock(record_mutex());
  record_log().push_back(std::move(request));
}

// Starts argv without a shell, like every other child: default signal dispositions, only the
// standard streams inherited (all on /dev/null). The settings window may stay open for as long as
// the user likes, so it is reaped in the background once it ends. The error is the system's text.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  // `argv` must not be empty: the first element is the program and the rest become its arguments.
  process::SpawnSpec spec{.program = argv.front(),
                          .args = {argv.begin() + 1, argv.end()},
                          .stdin_mode = process::Stdio::null,
                          .stdout_mode = process::Stdio::null,
                          .stderr_mode = process::Stdio::null};
  auto child = process::spawn(spec);
  if (!child) return std::unexpected(child.error());
  // An ended child that nobody waits for stays in the process table as a zombie.
  process::reap_when_done(std::move(*child));
  return {};
}

}  // namespace

std::string get_app_version() {
  boot_trace::step("cmd", "get_app_version ENTERED");
  return SONAVOX_VERSION;
}

// `app` must not be null; the catalogue's `app` parameter fails to decode before a null handle
// could get here.
void quit_app(const shell::AppHandlePtr& app) { app->exit(0); }

std::optional<std::string> read_process_env(const std::string& key) {
  return read_env(key, [](const char* name) { return std::getenv(name); });
}

std::expected<shell::Json, std::string> open_macos_permission_pane(const std::string& pane) {
  return SettingsOpener::from_environment().open_permission_pane(pane);
}

std::expected<shell::Json, std::string> open_privacy_settings(const std::string& uri) {
  return SettingsOpener::from_environment().open_privacy_settings(uri);
}

std::optional<std::string> read_env(std::string_view key, const EnvLookup& lookup) {
  std::string upper(key);
  // Only ASCII letters are folded, so the result does not depend on the locale.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // A deny word wins over the allowed prefix: HUD_api_key becomes HUD_API_KEY and is refused.
  for (auto word : kDenyWords)
    if (upper.find(word) != std::string::npos) return std::nullopt;
  // The allow rules use the key as given, not its upper-case form, so "hud_scale" is refused while
  // "HUD_scale" may be read.
  bool allowed = key.starts_with("HUD_");
  for (auto name : kAllowedNames) allowed = allowed || key == name;
  if (!allowed) return std::nullopt;
  // A key with an embedded NUL would name a different variable.
  if (key.find('\0') != std::string_view::npos) return std::nullopt;
  // The copy supplies the terminating NUL that a string_view does not promise.
  const char* value = lookup(std::string(key).c_str());
  if (!value || !base::valid_utf8(value)) return std::nullopt;
  // Returned as a copy, because memory obtained from getenv can change when the environment is
  // modified later.
  return std::string(value);
}

std::optional<std::string_view> macos_pane_url(std::string_view pane) {
  const Pane* found = find_pane(pane);
  return found ? std::optional(found->url) : std::nullopt;
}

std::optional<std::string_view> gnome_panel_for(std::string_view pane) {
  const Pane* found = find_pane(pane);
  // An unknown pane and one without a panel look the same to the caller, so open_permission_pane
  // rules out unknown names first.
  if (!found || found->gnome_panel.empty()) return std::nullopt;
  return found->gnome_panel;
}

SettingsOpener::SettingsOpener(std::string search_path) : m_search_path(std::move(search_path)) {}

SettingsOpener SettingsOpener::from_environment() {
  const char* path = std::getenv("PATH");
  // A std::string cannot be built from a null pointer, so an unset PATH becomes an empty list.
  return SettingsOpener(path ? path : "");
}

std::expected<base::Json, std::string> SettingsOpener::open_permission_pane(std::string_view pane) {
  if (!macos_pane_url(pane)) return std::unexpected("unknown pane: " + std::string(pane));
  SettingsRequest request{"open_macos_permission_pane", std::string(pane), ""};
  auto panel = gnome_panel_for(pane);
  // Without a panel the search is skipped and an error stands in for its result, so a single test
  // below covers both no panel and no program.
  auto program = panel ? process::find_program("gnome-control-center", m_search_path) : std::unexpected(ENOENT);
  if (program) {
    std::vector<std::string> argv = {program->string(), std::string(*panel)};
    if (auto started = spawn_detached(argv); !started) return std::unexpected("open failed: " + started.error());
    request.opened = argv[0] + " " + argv[1];
  }
  record(std::move(request));
  // The nullptr becomes JSON null, the success answer whether or not a window was opened.
  return nullptr;
}

std::expected<base::Json, std::string> SettingsOpener::open_privacy_settings(std::string_view uri) {
  // Recorded before the scheme is examined, so refused requests are logged too. Both outcomes are
  // errors and nothing is started; the prefix only selects the text.
  record({"open_privacy_settings", std::string(uri), ""});
  if (uri.starts_with("ms-settings:")) return std::unexpected(std::string("open_privacy_settings is Windows-only"));
  return std::unexpected("refusing to open non-settings URI: " + std::string(uri));
}

std::vector<SettingsRequest> SettingsOpener::recorded() {
  std::lock_guard lock(record_mutex());
  // The copy is made while the lock is held, so the caller's list is unaffected by later requests.
  return record_log();
}

}  // namespace dispatcher
