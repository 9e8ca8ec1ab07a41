#pragma once
// A desktop for the app under test whose web browser is the back-end stand-in's browser and whose
// handler of sonavox: is Sonavox itself (as the installer registers it), with `items` stored in the
// test's keychain in place of the fixture's own access token. Empty when ready, else what failed.
#include <string>
#include <utility>
#include <vector>

#include "account_test/backend_stub.hpp"
#include "app_under_test.hpp"
#include "keychain/keychain.hpp"

namespace e2e {

using KeychainItems = std::vector<std::pair<std::string, std::string>>;

inline std::string prepare_stand_in_desktop(const std::filesystem::path& root, const KeychainItems& items) {
  if (!auth::kc_delete("access_token")) return "the fixture's access token could not be removed";
  for (const auto& [name, value] : items)
    if (!auth::kc_set(name, value)) return "the keychain item " + name + " could not be stored";
  if (auto error = account_test::register_standin_browser(root); !error.empty()) return error;
  auto installed = process::run_capture((sidecar_test::source_dir() / "scripts/install-desktop-entry").string(),
                                        {sonavox_exe().string()});
  if (!installed || installed->status.code != 0)
    return "install-desktop-entry failed: " + (installed ? installed->out : installed.error());
  return {};
}

// The app's environment against the stand-in at `base`, its page open to WebKit's inspector on
// `inspector_port`, with the loopback sign-in and no proxy or browser choice of the machine running
// the test.
inline AppUnderTest::Env stand_in_env(const std::string& base, std::uint16_t inspector_port) {
  AppUnderTest::Env env = {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(inspector_port)},
                           {"VELMORA_PROXY_URL", base},
                           {"VELMORA_APP_URL", base}};
  for (auto name :
       {"SVC_USE_LOOPBACK", "HUD_USE_LOOPBACK", "http_proxy", "ALL_PROXY", "BROWSER", "XDG_CURRENT_DESKTOP"})
    env.emplace_back(name, std::nullopt);
  return env;
}

}  // namespace e2e
