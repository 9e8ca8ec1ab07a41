/*
 * Checks the glob matcher on its own, then the window grants that ship in the generated
 * application context. The application tests work in two ways: one shared table is asked about
 * pairs of command and window label, and the raw grant list is walked entry by entry, so an entry
 * that no case names is still examined. Nothing here opens a window.
 */
#include "shell/grants.hpp"

#include <gtest/gtest.h>

#include "app_config/context.hpp"

namespace {

const shell::GrantTable& app_grants() {
  // Built from the generated context on first use and then shared; it is const, so no test can
  // change what another one sees.
  static const shell::GrantTable table(generated_app_context().grants);
  return table;
}

TEST(GlobMatch, MatchesStarsAndSingleCharacters) {
  struct Case { std::string_view pattern, text; bool match; };
  const Case cases[] = {
      {"hud", "hud", true},          {"hud", "hud2", false},        {"hud", "", false},
      {"*", "", true},               {"*", "anything", true},       {"tran*", "transcript", true},
      {"*script", "transcript", true}, {"t*s*t", "transcript", true}, {"t?d", "tod", true},
      {"t?d", "td", false},          {"a*b*c", "aXbYbc", true},     {"a*b*c", "aXbYbd", false},
      {"https://*", "https://x.test/a?b", true}, {"https://*", "http://x.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
}

TEST(AppGrants, CompanionWindowsGetEventsAndTheirOwnHideShowOnly) {
  struct Case { std::string_view command; bool hud, transcript, pill; };
  const Case cases[] = {
      {"plugin:event|emit", true, true, true},
      {"plugin:event|emit_to", true, true, true},
      {"plugin:event|listen", true, true, true},
      {"plugin:event|unlisten", true, true, true},
      {"plugin:window|hide", true, true, true},
      {"plugin:window|show", true, true, true},
      {"plugin:window|set_position", true, false, false},
      {"plugin:window|start_dragging", true, false, false},
      {"plugin:window|start_resize_dragging", true, false, false},
      {"plugin:window|outer_position", true, false, false},
      {"plugin:opener|open_url", true, false, false},
      {"plugin:deep-link|get_current", true, false, false},
      {"plugin:window|create", false, false, false},
      {"plugin:webview|create_webview_window", false, false, false},
      {"plugin:window|set_always_on_top", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_grants().allows(c.command, "hud"), c.hud) << c.command << " from hud";
    EXPECT_EQ(app_grants().allows(c.command, "transcript"), c.transcript) << c.command << " from transcript";
    EXPECT_EQ(app_grants().allows(c.command, "layer-toggle"), c.pill) << c.command << " from layer-toggle";
    // Asked even for commands that all three known windows hold, so a label without grants must be
    // refused rather than get a shared default.
    EXPECT_FALSE(app_grants().allows(c.command, "stranger")) << c.command << " from an unknown window";
  }
}

TEST(AppGrants, NoWindowMayCallTheUpdater) {
  for (std::string_view command : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                                   "plugin:updater|download_and_install"})
    for (std::string_view label : {"hud", "transcript", "layer-toggle"})
      EXPECT_FALSE(app_grants().allows(command, label)) << command << " from " << label;
  // The prefix check also catches updater commands beyond the four named above.
  for (const auto& grant : generated_app_context().grants)
    EXPECT_FALSE(grant.command.starts_with("plugin:updater|")) << grant.command;
}

TEST(AppGrants, Grants102CommandsSixToEveryWindowTheRestToTheHudAlone) {
  auto grants = generated_app_context().grants;
  std::set<std::string> names;
  int shared = 0, hud_only = 0;
  for (const auto& g : grants) {
    EXPECT_TRUE(shell::is_plugin_command(g.command)) << g.command;
    EXPECT_TRUE(names.insert(g.command).second) << "granted twice: " << g.command;
    // Vectors compare in order, so the same three labels listed differently count as unexpected.
    // The totals must agree: 6 + 96 = 102.
    if (g.windows == std::vector<std::string>{"hud", "transcript", "layer-toggle"}) ++shared;
    else if (g.windows == std::vector<std::string>{"hud"}) ++hud_only;
    else ADD_FAILURE() << g.command << " has an unexpected window list";
  }
  EXPECT_EQ(names.size(), 102u);
  EXPECT_EQ(shared, 6);
  EXPECT_EQ(hud_only, 96);
}

}  // namespace
