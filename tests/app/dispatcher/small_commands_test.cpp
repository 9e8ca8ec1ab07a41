/*
 * Tests the filtered environment read and the two ways of opening system settings, without going
 * through the dispatcher. read_env takes its lookup as a parameter, so a map replaces the real
 * environment. SettingsOpener takes the program search path in its constructor, so a script can
 * run in place of the real program. What an opener did is read from SettingsOpener::recorded(), a
 * list shared by the openers, whose last entry is the newest.
 */
#include "dispatcher/small_commands.hpp"

#include <chrono>
#include <map>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support/temp_dir.hpp"

namespace dispatcher {
namespace {

using test_support::TempDir;

TEST(ReadEnv, OnlyAllowedNamesAndNeverSecrets) {
  // Refused names such as HOME and HUD_API_KEY have values here, so their null result comes from
  // the filter and not from an unset variable. HUD_UNSET has no entry and covers a name that is
  // allowed but unset.
  const std::map<std::string, std::string> env = {
      {"SVC_BEAT_TAIL_WORDS", "6"},       {"SVC_BEAT_EDIT_SIM_MIN", "0.8"}, {"VELMORA_QUIET_LOGS", ""},
      {"HUD_FONT", "mono"},               {"HUD_TOKEN_X", "leak"},          {"hud_token", "leak"},
      {"HUD_API_KEY", "leak"},            {"HUD_my_secret", "leak"},        {"SVC_BEAT_MISS_PILL_MS", "9"},
      {"SVC_STEALTH_MODE", "1"},          {"svc_beat_tail_words", "6"},     {"HOME", "/root"},
      {"HUD_BAD_TEXT", "caf\xC3"},        {"HUD_PASSWORDLESS", "x"},        {"HUD_PRIVATE_KEY_PATH", "x"},
  };
  auto lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  struct Case {
    std::string key;
    std::optional<std::string> want;
  };
  // The last key is ten characters long with a NUL inside: a lookup that stopped there would find
  // HUD_FONT and return mono. HUD_PASSWORDLESS shows that a deny word also counts as part of a
  // longer word.
  const Case cases[] = {
      {"SVC_BEAT_TAIL_WORDS", "6"},
      {"SVC_BEAT_EDIT_SIM_MIN", "0.8"},
      {"VELMORA_QUIET_LOGS", ""},  // set but empty is a value, not null
      {"HUD_FONT", "mono"},
      {"HUD_UNSET", std::nullopt},
      {"svc_beat_tail_words", std::nullopt},  // the allow list is case-sensitive
      {"HUD_TOKEN_X", std::nullopt},          // deny words win over the prefix
      {"hud_token", std::nullopt},
      {"HUD_API_KEY", std::nullopt},
      {"HUD_my_secret", std::nullopt},
      {"HUD_PASSWORDLESS", std::nullopt},
      {"HUD_PRIVATE_KEY_PATH", std::nullopt},
      {"SVC_BEAT_MISS_PILL_MS", std::nullopt},
      {"SVC_STEALTH_MODE", std::nullopt},
      {"HOME", std::nullopt},
      {"HUD_BAD_TEXT", std::nullopt},  // not valid UTF-8
      {"", std::nullopt},
      {std::string("HUD_FONT\0X", 10), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_env(c.key, lookup), c.want) << '"' << c.key << '"';
}

TEST(PrivacySettings, NeverOpensAnything) {
  SettingsOpener opener("");
  struct Case {
    std::string uri, error;
  };
  // The prefix is matched with its colon and its case. A URI that passes this check is still
  // refused, with the other error, so each row fails.
  const Case cases[] = {
      {"ms-settings:privacy-microphone", "open_privacy_settings is Windows-only"},
      {"ms-settings:", "open_privacy_settings is Windows-only"},
      {"ms-settings", "refusing to open non-settings URI: ms-settings"},
      {"MS-SETTINGS:privacy", "refusing to open non-settings URI: MS-SETTINGS:privacy"},
      {"x-apple.systempreferences:com.apple.preference.security?Privacy_Camera",
       "refusing to open non-settings URI: x-apple.systempreferences:com.apple.preference.security?Privacy_Camera"},
      {"", "refusing to open non-settings URI: "},
  };
  for (const auto& c : cases) {
    auto reply = opener.open_privacy_settings(c.uri);
    ASSERT_FALSE(reply) << c.uri;
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_TRUE(SettingsOpener::recorded().back().opened.empty());
}

// A stand-in `gnome-control-center` on a private search path records the argv it was started with.
class PermissionPane : public ::testing::Test {
 protected:
  PermissionPane() {
    script = tmp.path() / "bin/gnome-control-center";
    // The script writes args.tmp and then renames it, so a waiting test finds args complete or not
    // at all.
    test_support::write_file(script,
                             "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/../args.tmp\"\n"
                             "mv \"$(dirname \"$0\")/../args.tmp\" \"$(dirname \"$0\")/../args\"\n");
    ::chmod(script.c_str(), 0755);
  }
  // The started program may still be running when the open call returns, so its output is polled
  // for, up to ten seconds.
  std::string wait_for_args() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(tmp.path() / "args") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return test_support::read_file(tmp.path() / "args");
  }
  TempDir tmp;
  std::filesystem::path script;
};

TEST_F(PermissionPane, OpensTheMatchingGnomePanel) {
  // A relative folder comes first in the search path, and the program has to be found in the
  // absolute one after it.
  SettingsOpener opener("relative/bin:" + (tmp.path() / "bin").string());
  EXPECT_EQ(opener.open_permission_pane("camera"), base::Json(nullptr));
  EXPECT_EQ(wait_for_args(), "camera\n");
  auto last = SettingsOpener::recorded().back();
  EXPECT_EQ(last.target, "camera");
  EXPECT_EQ(last.opened, script.string() + " camera");
}

TEST_F(PermissionPane, PanesWithoutALinuxPageAreOnlyRecorded) {
  // The program can be found here, so the empty opened comes from the pane having no page, not
  // from a failed search.
  SettingsOpener with_program((tmp.path() / "bin").string());
  EXPECT_EQ(with_program.open_permission_pane("screen_recording"), base::Json(nullptr));
  EXPECT_TRUE(SettingsOpener::recorded().back().opened.empty());

  SettingsOpener without_program((tmp.path() / "nothing-here").string());
  EXPECT_EQ(without_program.open_permission_pane("microphone"), base::Json(nullptr));
  EXPECT_EQ(SettingsOpener::recorded().back().target, "microphone");
  EXPECT_TRUE(SettingsOpener::recorded().back().opened.empty());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "args"));
}

TEST_F(PermissionPane, UnknownPanesAreRefused) {
  SettingsOpener opener((tmp.path() / "bin").string());
  // Pane names are matched whole and with their case, and the refused text is repeated in the
  // error. None of these rows may start the script, which the check for args confirms.
  for (auto pane : {"Camera", "", "camera ", "screen-recording", "; touch /tmp/x"}) {
    auto reply = opener.open_permission_pane(pane);
    ASSERT_FALSE(reply) << pane;
    EXPECT_EQ(reply.error(), std::string("unknown pane: ") + pane);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "args"));
}

TEST_F(PermissionPane, AProgramThatCannotStartIsAnError) {
  // Executable bit set but no interpreter line and not a binary: the kernel refuses it.
  test_support::write_file(script,
                           "\x7f"
                           "ELF garbage");
  SettingsOpener opener((tmp.path() / "bin").string());
  auto reply = opener.open_permission_pane("camera");
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("open failed: ")) << reply.error();
}

}  // namespace
}  // namespace dispatcher
