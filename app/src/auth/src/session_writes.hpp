#pragma once
// The session's keychain items are written by a sign-in, by a sign-out and the wipes, and by the
// answer of a token refresh. Every one of these writers holds this lock while it writes, so a
// refresh can check that the stored refresh token is still the one it sent and apply its answer as
// one step: a sign-out or a new sign-in that came first makes the answer stale, and one that comes
// later waits until the answer is applied.
//
// Taken alone, only around synchronous keychain calls: never while waiting on the blocking pool.

#include <mutex>

namespace auth::detail {

inline std::mutex& session_writes() {
  static std::mutex m;
  return m;
}

}  // namespace auth::detail
