// Against the real Secret Service: the gnome-keyring of scripts/desktop-env.
#include "keychain/keychain.hpp"

#include <atomic>
#include <cstdlib>

#include <unistd.h>

#include <gtest/gtest.h>

#include "child_process.hpp"

namespace auth {
namespace {

using commands_testing::run_child;
using namespace std::chrono_literals;

std::string probe_path() { return KC_PROBE_PATH; }

// Item names unique to this process, so parallel test programs never share an item.
std::string unique_item(std::string_view what) {
  static std::atomic<int> n{0};
  return "test-" + std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

class LiveKeychain : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("SONAVOX_KEYRING_PID"))
      GTEST_SKIP() << "needs the keyring of scripts/desktop-env";
  }
  Keychain keychain{platform_keychain::make_secret_service_store(5s)};
};

TEST_F(LiveKeychain, SetGetReplaceDelete) {
  auto item = unique_item("roundtrip");
  EXPECT_EQ(keychain.get(item).value(), std::nullopt) << "never written: no value, not an error";
  EXPECT_TRUE(keychain.remove(item).has_value()) << "deleting a missing item succeeds";

  ASSERT_TRUE(keychain.set(item, "first")) << keychain.set(item, "first").error();
  ASSERT_TRUE(keychain.set(item, "second \xE2\x9C\x93 value"));
  EXPECT_EQ(keychain.get(item).value(), "second \xE2\x9C\x93 value");
  ASSERT_TRUE(keychain.remove(item));
  EXPECT_EQ(keychain.get(item).value(), std::nullopt);
}

TEST_F(LiveKeychain, ProcessWideFunctionsAndAsyncFormsShareTheItems) {
  auto item = unique_item("async");
  ASSERT_TRUE(kc_set_async(item, "v1"));
  EXPECT_EQ(kc_get(item).value(), "v1");
  // Another process (the probe) sees the item in the same keyring.
  auto seen = run_child({probe_path(), "5000", "get", item}, {}, 20s);
  EXPECT_EQ(seen.out, "value:v1\n");
  ASSERT_TRUE(kc_delete_async(item));
  EXPECT_EQ(kc_get_async(item).value(), std::nullopt);
}

TEST_F(LiveKeychain, WithoutASecretServiceEveryCallFails) {
  auto item = unique_item("nobus");
  ASSERT_TRUE(keychain.set(item, "stored"));
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
  };
  const Case cases[] = {
      {"dead socket", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/sonavox-bus"}}},
      // No address, no display to autolaunch on and no runtime bus socket.
      {"no bus", {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt},
                  {"XDG_RUNTIME_DIR", "/nonexistent"}}},
  };
  for (const auto& c : cases) {
    for (auto [op, prefix] : {std::pair{"get", "keychain read "}, {"set", "keychain write "},
                              {"delete", "keychain delete "}}) {
      auto result = run_child({probe_path(), "5000", op, item, "new"}, c.env, 20s);
      ASSERT_TRUE(result.finished) << c.name << " " << op;
      EXPECT_TRUE(result.out.starts_with("error:" + std::string(prefix) + item + ": ")) << c.name << ": " << result.out;
    }
  }
  EXPECT_EQ(keychain.get(item).value(), "stored") << "nothing was written elsewhere or deleted";
  ASSERT_TRUE(keychain.remove(item));
}

// A keyring that stops answering (SIGSTOP) must not hold a call forever: it fails at the time
// limit. Runs in a private desktop-env so the shared keyring of the other tests keeps answering.
TEST_F(LiveKeychain, AStoppedKeyringFailsTheCallAtTheTimeLimit) {
  std::string source = DESKTOP_ENV_SOURCE_DIR;
  std::string script =
      "\"$1\" 5000 set item before >/dev/null || exit 3; kill -STOP \"$SONAVOX_KEYRING_PID\"; "
      "\"$1\" 400 get item; \"$1\" 400 set item after; kill -CONT \"$SONAVOX_KEYRING_PID\"; \"$1\" 5000 get item";
  auto result = run_child({source + "/scripts/desktop-env", "--no-x", "--no-pulse", "--", "sh", "-c", script, "sh",
                           probe_path()},
                          {}, 60s);
  ASSERT_TRUE(result.finished) << result.out;
  EXPECT_EQ(result.out,
            "error:keychain read item: the Secret Service did not answer within 400 ms\n"
            "error:keychain write item: the Secret Service did not answer within 400 ms\n"
            "value:before\n");
}

}  // namespace
}  // namespace auth
