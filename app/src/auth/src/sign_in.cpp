#include "auth/sign_in.hpp"

#include <cstdio>

#include "shell/redact.hpp"

namespace auth {

base::Result<base::Json> cancel_sign_in(PkceState& pkce) {
  std::lock_guard lock(pkce.mutex);
  pkce.verifier.reset();
  pkce.state.reset();
  std::fprintf(stderr, "[auth] sign_in cancelled — pending PKCE state cleared\n");
  return nullptr;
}

void deep_link_router(shell::AppHandlePtr, std::string url) {
  // Sign-in callbacks carry one-time codes: the log keeps only their lengths.
  std::fprintf(stderr, "[auth] unknown deep-link route: %s\n", shell::redact_url_query(url).c_str());
}

}  // namespace auth
