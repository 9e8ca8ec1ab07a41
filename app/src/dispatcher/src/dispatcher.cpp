#include "dispatcher/dispatcher.hpp"

namespace dispatcher {

shell::InvokeHandler make_dispatcher() {
  return [](const shell::AppHandlePtr&, shell::Invoke call) {
    if (call.command != "get_app_version") return false;
    call.resolver->resolve("0.1.0");
    return true;
  };
}

}  // namespace dispatcher
