/*
 * Checks the command table and the lookup over it: each name finds its own entry, near misses find
 * nothing, and a lookup does not touch the heap. The last check reads testing::allocations()
 * before and after its loop, so nothing else inside that loop may allocate.
 */
#include "dispatcher/catalogue.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "allocation_count.hpp"

namespace dispatcher {
namespace {

TEST(Catalogue, EveryNameMatchesItselfAndOnlyItself) {
  std::set<std::string_view> names;
  for (const auto& command : catalogue()) {
    names.insert(command.name);
    // Compares addresses, so the lookup must return the table's own entry; a duplicated name would
    // fail for one of its two entries.
    EXPECT_EQ(match_command(command.name), &command) << command.name;
    EXPECT_GE(command.name.size(), 7u);
    EXPECT_LE(command.name.size(), 27u);
  }
  EXPECT_EQ(names.size(), 41u);
}

TEST(Catalogue, NearMissesAreNotCommands) {
  static const std::string kLong(300, 'x');
  for (std::string_view name : std::initializer_list<std::string_view>{"Get_app_version", "GET_APP_VERSION", "get_app_version ", " get_app_version",
                                "get-app-version", "get_app_versio", "get_app_version_", "get_app_version\n",
                                "persist-turn", "persistTurn", "", " ", "plugin:window|start_dragging",
                                "sign_in_", "quit_app2", "read_env?", std::string_view(kLong)}) {
    EXPECT_EQ(match_command(name), nullptr) << '"' << name << '"';
  }
  // An embedded NUL is part of the name, not its end.
  EXPECT_EQ(match_command(std::string_view("quit_app\0x", 10)), nullptr);
}

TEST(Catalogue, MatchingAllocatesNothing) {
  std::string names[] = {"persist_turn", "measure_viewing_distance_cm", "sign_in", "persist_turn_", "x", ""};
  long before = testing::allocations();
  int matched = 0;
  for (int round = 0; round < 100; ++round)
    for (const auto& name : names) matched += match_command(name) != nullptr;
  EXPECT_EQ(testing::allocations() - before, 0);
  // Three of the six names are commands, so 100 rounds give 300 matches.
  EXPECT_EQ(matched, 300);
}

}  // namespace
}  // namespace dispatcher
