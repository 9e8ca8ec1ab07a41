#include "sonavox_lib/callbacks.hpp"

#include <cstdio>

#include "app_runtime/runtime.hpp"
#include "auth/sign_in.hpp"
#include "base/debug_quote.hpp"
#include "base/url.hpp"
#include "hud_windows/companions.hpp"
#include "hud_windows/desktop_restore.hpp"
#include "shell/redact.hpp"
#include "sidecar/sidecar.hpp"
#include "sidecar_zarn/sidecar_zarn.hpp"

namespace sonavox_lib {
namespace {

void write_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

void restore_windows(const shell::AppHandlePtr& app) {
  hud_windows::show_hud_and_companions(app);
  desktop_restore::set_desktop_restore_impl(app, false);
}

}  // namespace

void on_run_event(const shell::AppHandlePtr& app, shell::RunEvent event) {
  switch (event.kind) {
    case shell::RunEventKind::exit_requested:
      // Fixed order: the daemon first, so the engine never sees audio from a daemon it outlived.
      if (auto daemon = app->try_state<sidecar::SidecarHandle>()) daemon->shutdown();
      if (auto engine = app->try_state<sidecar_zarn::ZarnSidecarHandle>()) engine->shutdown();
      return;
    case shell::RunEventKind::reopen: restore_windows(app); return;
    case shell::RunEventKind::other: return;
  }
}

void on_second_launch(const shell::AppHandlePtr& app, std::vector<std::string> argv, std::string) {
  // The arguments come from outside (another launch, or anything that writes to the instance's
  // socket) and can carry a sign-in callback with its one-time code.
  std::vector<std::string> shown;
  for (const auto& arg : argv) shown.push_back(shell::link_for_log(arg));
  write_stderr("[single-instance] second launch prevented, argv=" + base::debug_list(shown));
  restore_windows(app);
}

RouterSpawner default_router_spawner() {
  return [](shell::AppRef app, std::string url) {
    app_runtime::spawn("deep_link_router", [app = std::move(app), url = std::move(url)]() mutable {
      auth::deep_link_router(std::move(app), std::move(url));
    });
  };
}

void on_opened_urls(const shell::AppHandlePtr& app, const base::Json& payload, const RouterSpawner& spawn_router) {
  base::Json list = payload;
  if (payload.is_string()) {
    list = base::Json::parse(payload.get<std::string>(), nullptr, false);
  }
  if (!list.is_array()) return;
  // All or nothing: one element that is not an absolute URL drops the whole payload.
  std::vector<std::string> urls;
  for (const auto& item : list) {
    if (!item.is_string()) return;
    auto url = base::parse_url(item.get<std::string>());
    if (!url) return;
    urls.push_back(url->href());
  }
  for (const auto& url : urls) {
    write_stderr("[deep-link] received: " + shell::link_for_log(url));
    (void)app->emit("deep-link-received", url);
    spawn_router(app, url);
  }
}

}  // namespace sonavox_lib
