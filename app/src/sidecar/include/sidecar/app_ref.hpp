#pragma once
// How the supervisors' threads hold the app: weakly, locked only for the moment of one call. The
// shell releases the app's GTK and WebKit objects on the main thread even when such a call held
// the last reference.

#include <memory>

#include "shell/app.hpp"

namespace sidecar {

using AppRef = shell::AppRef;

template <class R, class F> R with_app(const AppRef& ref, R if_gone, F&& call) {
  auto app = ref.lock();
  if (!app) return if_gone;
  return call(app);
}

}  // namespace sidecar
