#include "dispatcher/catalogue.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <set>
#include <string>

#include <gtest/gtest.h>

// Counts every allocation of this test program, to show that matching makes none.
namespace {
std::atomic<long> g_allocations{0};
}
void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace dispatcher {
namespace {

TEST(Catalogue, EveryNameMatchesItselfAndOnlyItself) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kCommandCount; ++i) {
    auto command = static_cast<Command>(i);
    auto name = command_name(command);
    names.insert(name);
    EXPECT_EQ(match_command(name), command) << name;
    EXPECT_GE(name.size(), 7u);
    EXPECT_LE(name.size(), 27u);
  }
  EXPECT_EQ(names.size(), 41u);
}

TEST(Catalogue, NearMissesAreNotCommands) {
  for (std::string_view name : {"Get_app_version", "GET_APP_VERSION", "get_app_version ", " get_app_version",
                                "get-app-version", "get_app_versio", "get_app_version_", "get_app_version\n",
                                "persist-turn", "persistTurn", "", " ", "plugin:window|start_dragging",
                                "sign_in_", "quit_app2", "read_env?"}) {
    EXPECT_FALSE(match_command(name).has_value()) << '"' << name << '"';
  }
  // An embedded NUL is part of the name, not its end.
  EXPECT_FALSE(match_command(std::string_view("quit_app\0x", 10)).has_value());
}

TEST(Catalogue, MatchingAllocatesNothing) {
  std::string names[] = {"persist_turn", "measure_viewing_distance_cm", "sign_in", "persist_turn_", "x", ""};
  long before = g_allocations.load();
  int matched = 0;
  for (int round = 0; round < 100; ++round)
    for (const auto& name : names) matched += match_command(name).has_value();
  EXPECT_EQ(g_allocations.load() - before, 0);
  EXPECT_EQ(matched, 300);
}

TEST(Catalogue, AsyncCommandsAreExactlyTheLongRunningOnes) {
  std::set<std::string_view> async;
  for (std::size_t i = 0; i < kCommandCount; ++i)
    if (runs(static_cast<Command>(i)) == Runs::async) async.insert(command_name(static_cast<Command>(i)));
  std::set<std::string_view> want = {"sign_in",           "sign_out",           "sign_out_scoped",
                                     "reset_device_identity", "get_auth_status", "get_session_status",
                                     "run_system_check",  "upload_report",      "flush_pending_reports",
                                     "zarn_swap_token",   "zarn_reload_kb",     "set_transcript_window",
                                     "list_capture_windows", "capture_window_png"};
  EXPECT_EQ(async, want);
}

}  // namespace
}  // namespace dispatcher
