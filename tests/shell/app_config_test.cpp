/*
 * Checks the application context built into the program: its identity and window, the updater's
 * endpoint and key, and the embedded web assets. Every test fetches the context anew from
 * generated_app_context() and compares it with fixed values or decodes what it holds. The key test
 * unwraps two layers of base64 with the local helper, and the asset test runs the shell's own
 * lookup and decoder over the real table.
 */
#include "app_config/context.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

#include "shell/assets.hpp"

namespace {

std::string base64_decode(const std::string& text) {
  // Decoding yields three bytes for every four characters, so the length of the text is more than
  // enough room.
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Malformed base64 gives an empty string, which the prefix and size checks in the key test then
  // reject.
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" returns 3, and taking off the two
  // '=' leaves the one real byte.
  out.resize(static_cast<std::size_t>(n) - std::count(text.end() - 2, text.end(), '='));
  return out;
}

TEST(AppConfig, IdentityAndTheHudWindowAreConfigured) {
  auto c = generated_app_context();
  EXPECT_EQ(c.identity.product_name, "Velmora AI");
  EXPECT_EQ(c.identity.main_binary, "Sonavox");
  EXPECT_EQ(c.identity.version, "0.1.0");
  EXPECT_EQ(c.identity.identifier, "com.sonavox.app");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& hud = c.windows.front();
  EXPECT_EQ(hud.label, "hud");
  EXPECT_EQ(hud.url, "index.html");
  EXPECT_EQ(hud.title, "");
  // Compared as one array, so a failure prints the whole geometry together.
  EXPECT_EQ((std::array{hud.x, hud.y, hud.width, hud.height, hud.min_width, hud.min_height}),
            (std::array{40.0, 60.0, 736.0, 723.0, 300.0, 200.0}));
  EXPECT_FALSE(hud.center);
  EXPECT_FALSE(hud.decorations);
  EXPECT_TRUE(hud.transparent);
  EXPECT_FALSE(hud.shadow);
  EXPECT_TRUE(hud.always_on_top);
  EXPECT_TRUE(hud.content_protected);
  EXPECT_TRUE(hud.skip_taskbar);
  EXPECT_TRUE(hud.visible && hud.focus && hud.resizable);
  EXPECT_FALSE(hud.visible_on_all_workspaces);
  EXPECT_EQ(c.opener.allowed_scopes, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  EXPECT_EQ(c.deep_link.schemes, std::vector<std::string>{"sonavox"});
}

TEST(AppConfig, UpdaterHasOneHttpsEndpointAndAMinisignPublicKey) {
  auto c = generated_app_context();
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.updater.endpoints[0].ends_with("/updates/{{target}}/{{arch}}/{{current_version}}"));
  ASSERT_EQ(c.updater.pubkey.size(), 152u);
  // The outer base64 holds a small text file: a comment line, then a line that is base64 again and
  // contains the key itself.
  auto file = base64_decode(c.updater.pubkey);
  ASSERT_TRUE(file.starts_with("untrusted comment: ")) << file;
  auto key_line = file.substr(file.find('\n') + 1);
  // A line break left at the end would take one of the last two places, where base64_decode looks
  // for padding.
  if (key_line.ends_with('\n')) key_line.pop_back();
  auto key = base64_decode(key_line);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42.
  ASSERT_EQ(key.size(), 42u) << "algorithm, key id and Ed25519 key";
  EXPECT_EQ(key.substr(0, 2), "Ed");
}

TEST(AppConfig, AssetTableIsSortedAndEveryEntryDecodes) {
  auto c = generated_app_context();
  // An empty table would pass the order check and skip the loop below without testing anything.
  ASSERT_FALSE(c.assets.empty());
  EXPECT_TRUE(std::is_sorted(c.assets.begin(), c.assets.end(),
                             [](const shell::Asset& a, const shell::Asset& b) { return a.key < b.key; }));
  ASSERT_NE(shell::find_asset(c.assets, "/index.html"), nullptr);
  for (const auto& asset : c.assets) {
    // Decodes each entry, so a damaged one is found here and named, not when a page first asks for
    // it.
    auto body = shell::brotli_decode(asset.brotli);
    ASSERT_TRUE(body) << asset.key << ": " << body.error();
    EXPECT_FALSE(body->empty()) << asset.key;
  }
  auto index = shell::serve_asset(c.assets, "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html");
}

}  // namespace
