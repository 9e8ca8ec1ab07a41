#pragma once
// The account's long-lived threads (refresh loop, sign-in waiters) hold the app weakly and reach it
// only for the length of one call, as the supervisors do.

#include <string>

#include "shell/app.hpp"
#include "sidecar/app_ref.hpp"

namespace auth::detail {

inline void emit(const std::weak_ptr<shell::AppHandle>& app, std::string_view event, const base::Json& payload) {
  sidecar::with_app(app, 0, [&](const shell::AppHandlePtr& a) {
    (void)a->emit(event, payload);
    return 0;
  });
}

}  // namespace auth::detail
