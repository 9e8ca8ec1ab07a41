#pragma once
// How the supervisors' threads hold the app. They outlive it at exit, and the app must be finalised
// on the main thread (GTK and WebKit objects abort when released elsewhere), so a thread holds the
// app only for the moment of one call; should that call turn out to hold the last reference, the
// reference is kept (the process is ending) instead of finalising the app on this thread.

#include <memory>

#include "shell/app.hpp"

namespace sidecar {

using AppRef = std::weak_ptr<shell::AppHandle>;

template <class R, class F> R with_app(const AppRef& ref, R if_gone, F&& call) {
  auto app = ref.lock();
  if (!app) return if_gone;
  R result = call(app);
  if (app.use_count() == 1) new shell::AppHandlePtr(std::move(app));  // deliberately never released
  return result;
}

}  // namespace sidecar
