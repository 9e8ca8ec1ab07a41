#pragma once
// The three callbacks through which the outside world reaches the running app: run events, a
// second launch and opened URLs. Written against shell::AppHandle, so they run the same on the real
// shell and on shell::testing::FakeApp.

#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace sonavox_lib {

// Exit: shuts the audio daemon down, then the engine (each only when registered). Reopen: shows
// the HUD and its companions and removes the desktop restore link. Anything else: nothing.
void on_run_event(const shell::AppHandlePtr& app, shell::RunEvent event);

// "[single-instance] second launch prevented, argv=[...]" (URL query values redacted), then the
// same restore as a reopen.
void on_second_launch(const shell::AppHandlePtr& app, std::vector<std::string> argv, std::string cwd);

// Starts the sign-in router for one opened URL (detached; nothing waits for it).
using RouterSpawner = std::function<void(shell::AppHandlePtr app, std::string url)>;
RouterSpawner default_router_spawner();

// The payload of "deep-link://new-url": a JSON array of absolute URLs (or its JSON text). For each
// URL in order: log "[deep-link] received: " (query values redacted), emit `deep-link-received`
// with the serialized URL, spawn the router. Anything else in the payload: nothing at all.
void on_opened_urls(const shell::AppHandlePtr& app, const shell::Json& payload, const RouterSpawner& spawn_router);

}  // namespace sonavox_lib
