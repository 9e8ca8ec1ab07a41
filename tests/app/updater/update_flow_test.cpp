// The whole update flow against a loopback update server, with keys made by minisign for the
// test: what it logs, whether it asks for a restart, and that a refused update leaves the
// installed bundle exactly as it was.
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include "shell/testing/fake_app.hpp"
#include "update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace update_test;
using updater::Outcome;
using Lines = std::vector<std::string>;

// Describes a complete new bundle: a program that echoes 0.2.0, a resource holding "new" and a
// link to it. The installed bundle has the same three paths with the 0.1.0 script and "old", so
// reading a file tells which version is in place.
const std::vector<TarEntry> kNewVersion = {tar_folder("./"), tar_file("./Sonavox", "#!/bin/sh\necho 0.2.0\n", 0755),
                                           tar_folder("./resources"), tar_file("./resources/data.txt", "new"),
                                           tar_symlink("./resources/current", "data.txt")};

// Takes the list by value, so kNewVersion stays as it is for the next case. The extra entry goes
// last, after valid ones, so a refusal has to hold even when everything before it was acceptable.
std::vector<TarEntry> with(std::vector<TarEntry> entries, TarEntry extra) {
  entries.push_back(std::move(extra));
  return entries;
}

// One installed bundle, its update server and its signing key, built afresh for each case.
// Archives are written to `work`, never to `root`, so that a snapshot or a listing of `root` shows
// only what the updater did there.
struct Rig {
  KeyPair key;
  UpdateServer server;
  UpdateServer elsewhere;  // another host: "localhost" is not "127.0.0.1"
  test_support::TempDir root;
  test_support::TempDir work;
  // Computed from `root`, which therefore has to be declared above it: members are initialized in
  // declaration order.
  fs::path bundle = root / "Velmora AI.app";
  updater::Limits limits;

  Rig() {
    test_support::write_file(bundle / "Sonavox", "#!/bin/sh\necho 0.1.0\n");
    fs::permissions(bundle / "Sonavox", fs::perms::owner_all);
    test_support::write_file(bundle / "resources/data.txt", "old");
    // The target is relative to the link's own folder, so the link still resolves after the bundle
    // is moved or copied elsewhere.
    fs::create_symlink("data.txt", bundle / "resources/current");
  }

  // Has to equal what the endpoint in settings() expands to, including the running version 0.1.0.
  // If the two drift apart, the server is asked for a path that has no scripted answer.
  std::string manifest_path() const { return "/updates/linux/" + std::string(updater::build_arch()) + "/0.1.0"; }
  std::string archive_url() const { return server.origin() + "/dl/update.tar.gz"; }

  // Reads `limits` at the moment of the call, so a case that lowers a limit must do so before
  // run().
  updater::Settings settings() const {
    return {server.origin() + "/updates/{{target}}/{{arch}}/{{current_version}}", key.config_key(), "0.1.0", bundle,
            limits};
  }

  // Wraps the whole signature text in Base64, as the manifest parser expects. A text such as "x"
  // therefore passes the Base64 step and is refused only as a minisign signature. A later offer
  // for the same path takes the place of the earlier one.
  void offer(const std::string& version, const std::string& url, const std::string& signature) {
    nlohmann::json m{{"version", version}, {"url", url}, {"signature", base64(signature)}, {"notes", "n"}};
    server.answer(manifest_path(), {200, m.dump(), ""});
  }

  // Publishes an archive of `entries` signed by `signer` (the archive may be changed after signing)
  // and a manifest that offers it as `version`.
  void publish(const std::string& version, const std::vector<TarEntry>& entries, const KeyPair& signer,
               bool legacy = false, bool tamper = false) {
    // The archive stays in `work` after publishing, because some cases sign it again or serve its
    // bytes from another path.
    auto archive = work / "update.tar.gz";
    write_tar(archive, entries);
    auto signature = signer.sign(archive, legacy);
    auto bytes = test_support::read_file(archive);
    // Flips one bit in the middle of the copy that is served, after the file was signed. The
    // length stays the same and the file on disk keeps its good bytes, so it is the signature
    // check that has to notice.
    if (tamper) bytes[bytes.size() / 2] ^= 0x20;
    server.answer("/dl/update.tar.gz", {200, bytes, ""});
    offer(version, archive_url(), signature);
  }

  // What one update run left to look at: its outcome, the logged lines in order, and whether a
  // restart was asked for.
  struct Run {
    Outcome outcome;
    Lines lines;
    bool restarted = false;
  };
  Run run() const {
    // The braces matter: `outcome` has no default value of its own and would otherwise start out
    // indeterminate.
    Run r{};
    // The updater is passed as a factory, so a failure to create it is logged and turned into an
    // outcome by run_update itself. The restart callback only sets a flag, which lets the test go
    // on and inspect the disk.
    r.outcome = updater::run_update([&] { return updater::Updater::create(settings()); }, [&] { r.restarted = true; },
                                    [&](const std::string& line) { r.lines.push_back(line); });
    return r;
  }
};

// Runs once with each of the two signature forms that the signer can make; both have to be
// accepted. Each pass has its own Rig, since the first one changes the bundle.
TEST(UpdateFlow, AGoodSignatureInstallsAndRestarts) {
  for (bool legacy : {false, true}) {
    Rig rig;
    rig.publish("0.2.0", kNewVersion, rig.key, legacy);
    // Sets mode 0750, which a newly created folder would not normally get, so the later check can
    // tell a kept mode from a default one.
    fs::permissions(rig.bundle, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The name has the shape of a staging folder: a dot, the bundle's name, ".update-" and a
    // suffix. It has to follow the updater's own naming, or the run would not recognize the folder
    // as a leftover.
    test_support::write_file(rig.root / ".Velmora AI.app.update-Ab12Cd/archive", "what a killed run left");
    auto r = rig.run();
    EXPECT_EQ(r.outcome, Outcome::installed) << legacy;
    EXPECT_EQ(r.lines, (Lines{"[updater] 0.2.0 available — downloading", "[updater] installed 0.2.0 — relaunching"}));
    EXPECT_TRUE(r.restarted);
    EXPECT_EQ(test_support::read_file(rig.bundle / "Sonavox"), "#!/bin/sh\necho 0.2.0\n");
    // Reads through the symbolic link, so it passes only if the link was unpacked and leads to the
    // new data.txt.
    EXPECT_EQ(test_support::read_file(rig.bundle / "resources/current"), "new");
    EXPECT_NE(fs::status(rig.bundle / "Sonavox").permissions() & fs::perms::owner_exec, fs::perms::none);
    // Nothing is left beside the bundle: the staging folders, this run's and a killed one's, and the
    // old bundle are gone.
    std::vector<std::string> beside;
    for (auto& e : fs::directory_iterator(rig.root.path())) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, Lines{"Velmora AI.app"});
    EXPECT_EQ(fs::status(rig.bundle).permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
        << "the bundle keeps its folder mode";
    // Compares order and count as well: one manifest request, then one download.
    EXPECT_EQ(rig.server.requests(), (Lines{rig.manifest_path(), "/dl/update.tar.gz"}));
  }
}

// The cases that publish a version offer a correctly signed archive, so nothing but the version
// comparison can stop the update.
TEST(UpdateFlow, NothingNewerMeansUpToDate) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> serve;
  };
  // A pre-release ranks below its release: 0.1.0-rc.1 < 0.1.0, so it is no update for a program
  // running 0.1.0.
  const Case cases[] = {
      {"204",
       [](Rig& rig) {
         rig.server.answer(rig.manifest_path(), {204, "", ""});
       }},
      {"the same version", [](Rig& rig) { rig.publish("0.1.0", kNewVersion, rig.key); }},
      {"an older version", [](Rig& rig) { rig.publish("0.0.9", kNewVersion, rig.key); }},
      {"a pre-release of the running version", [](Rig& rig) { rig.publish("0.1.0-rc.1", kNewVersion, rig.key); }},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.serve(rig);
    auto before = snapshot(rig.root.path());
    auto r = rig.run();
    EXPECT_EQ(r.outcome, Outcome::up_to_date) << c.name;
    EXPECT_EQ(r.lines, Lines{"[updater] up to date"}) << c.name;
    EXPECT_FALSE(r.restarted) << c.name;
    EXPECT_EQ(snapshot(rig.root.path()), before) << c.name;
    // The manifest alone decides; the archive is not fetched when its version is not newer.
    EXPECT_EQ(rig.server.requests(), Lines{rig.manifest_path()}) << c.name << ": no download";
  }
}

// Goes through the checks on the signature, the archive's entries, its size, the hosts and the
// manifest. Except where the signature is the point, the archives are properly signed, so the
// refusal comes from the check that the case names.
TEST(UpdateFlow, RefusedUpdatesLeaveTheBundleAsItWas) {
  const std::string failed = "[updater] install failed: ";
  struct Case {
    const char* name;
    std::function<void(Rig&)> serve;
    // Only a beginning is given where the rest changes from run to run, such as a key id or the
    // port of the other server.
    std::string line;  // the last line, or its beginning
  };
  // Shared by the loop and captured by reference in the first case, so it has to outlive `cases`.
  KeyPair stranger;
  const std::vector<Case> cases = {
      {"signed with another key", [&](Rig& rig) { rig.publish("0.2.0", kNewVersion, stranger); },
       failed + "signature key id "},
      {"tampered archive", [](Rig& rig) { rig.publish("0.2.0", kNewVersion, rig.key, false, true); },
       failed + "signature does not verify against the updater key"},
      {"traversal entry", [](Rig& rig) { rig.publish("0.2.0", with(kNewVersion, tar_file("../evil", "x")), rig.key); },
       failed + R"(unpack: "../evil": ".." in the name)"},
      {"link leaving the folder",
       [](Rig& rig) { rig.publish("0.2.0", with(kNewVersion, tar_symlink("resources/out", "../../evil")), rig.key); },
       failed + R"(unpack: "resources/out": symbolic link to "../../evil" leads out of the folder)"},
      {"hard link leaving the folder",
       [](Rig& rig) { rig.publish("0.2.0", with(kNewVersion, tar_hardlink("resources/h", "../evil")), rig.key); },
       failed + R"(unpack: "resources/h": hard link to "../evil")"},
      {"no program in the archive",
       [](Rig& rig) {
         // The signature is good, so the missing program is found only after the archive has been
         // verified.
         rig.publish("0.2.0", {tar_folder("./resources"), tar_file("./resources/data.txt", "new")}, rig.key);
       },
       failed + "update archive holds no Sonavox program"},
      {"archive larger than the limit",
       [](Rig& rig) {
         // Takes effect because run() builds its settings afterwards; the same archive is accepted
         // under the default limits.
         rig.limits.max_archive_bytes = 100;
         rig.publish("0.2.0", kNewVersion, rig.key);
       },
       failed + "archive is larger than 100 bytes"},
      {"signature not minisign", [](Rig& rig) { rig.offer("0.2.0", rig.archive_url(), "x"); },
       failed + "update signature: not a minisign signature"},
      {"archive answered 404",
       [](Rig& rig) {
         rig.publish("0.2.0", kNewVersion, rig.key);
         // Replaces the good answer that publish() had set for this path.
         rig.server.answer("/dl/update.tar.gz", {404, "gone", ""});
       },
       failed + "archive request answered 404 Not Found"},
      {"archive on another host",
       [](Rig& rig) {
         rig.publish("0.2.0", kNewVersion, rig.key);
         // Signs the same archive again, so the signature is right and the host is the only reason
         // to refuse. "localhost" also reaches this machine, but its origin differs from that of
         // 127.0.0.1.
         rig.offer("0.2.0", rig.elsewhere.origin("localhost") + "/dl/update.tar.gz",
                   rig.key.sign(rig.work / "update.tar.gz"));
       },
       failed + "archive refused: http://localhost:"},
      {"archive redirected to another host",
       [](Rig& rig) {
         rig.publish("0.2.0", kNewVersion, rig.key);
         // The manifest names the right host here; the refusal has to come when the redirect is
         // about to be followed.
         rig.server.answer("/dl/update.tar.gz", {302, "", rig.elsewhere.origin("localhost") + "/dl/update.tar.gz"});
       },
       failed + "archive refused: http://localhost:"},
      {"manifest redirected to another host",
       [](Rig& rig) {
         rig.server.answer(rig.manifest_path(), {307, "", rig.elsewhere.origin("localhost") + "/m"});
       },
       "[updater] check failed: manifest refused: http://localhost:"},
      {"manifest answered 500",
       [](Rig& rig) {
         rig.server.answer(rig.manifest_path(), {500, "busy", ""});
       },
       "[updater] check failed: manifest request answered 500 Internal Server Error"},
      {"manifest not JSON",
       [](Rig& rig) {
         rig.server.answer(rig.manifest_path(), {200, "<html>", ""});
       },
       "[updater] check failed: manifest is not a JSON object"},
      {"manifest too large",
       [](Rig& rig) {
         // 2 << 20 is 2,097,152 spaces, twice the limit of 1,048,576 bytes.
         rig.server.answer(rig.manifest_path(), {200, std::string(2 << 20, ' '), ""});
       },
       "[updater] check failed: manifest is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.serve(rig);
    auto before = snapshot(rig.root.path());
    auto r = rig.run();
    // Stops here on an empty log, because back() on an empty vector is undefined.
    ASSERT_FALSE(r.lines.empty()) << c.name;
    // Looks at the last line only: once a newer version is found, the "available — downloading"
    // line comes before the failure.
    EXPECT_TRUE(r.lines.back().starts_with(c.line)) << c.name << ": " << r.lines.back();
    EXPECT_FALSE(r.restarted) << c.name;
    EXPECT_EQ(snapshot(rig.root.path()), before) << c.name << ": the bundle and its folder are unchanged";
    EXPECT_TRUE(rig.elsewhere.requests().empty()) << c.name << ": the other host is never asked";
    // The snapshot covers `root` alone, so a file that escaped to the folder above it needs a
    // check of its own.
    EXPECT_FALSE(fs::exists(rig.root.path().parent_path() / "evil")) << c.name;
  }
}

// The counterpart of the refused redirects: a location without a host stays on the update server,
// so it is followed and the archive still has to verify.
TEST(UpdateFlow, RedirectsOnTheUpdateHostAreFollowed) {
  Rig rig;
  rig.publish("0.2.0", kNewVersion, rig.key);
  rig.server.answer("/dl/update.tar.gz", {302, "", "/cdn/update-0.2.0.tar.gz"});
  // Serves the very bytes that publish() signed, so the signature in the manifest fits them.
  rig.server.answer("/cdn/update-0.2.0.tar.gz", {200, test_support::read_file(rig.work / "update.tar.gz"), ""});
  auto r = rig.run();
  EXPECT_EQ(r.outcome, Outcome::installed) << (r.lines.empty() ? "" : r.lines.back());
  EXPECT_EQ(rig.server.requests(), (Lines{rig.manifest_path(), "/dl/update.tar.gz", "/cdn/update-0.2.0.tar.gz"}));
}

// Each case spoils one setting of an otherwise working configuration. Creation has to fail before
// any network traffic, which is why the server must have seen no request.
TEST(UpdateFlow, AnUnusableConfigurationEndsAtInit) {
  struct Case {
    const char* name;
    std::function<void(updater::Settings&)> change;
    std::string line;
  };
  const Case cases[] = {
      {"no endpoint", [](updater::Settings& s) { s.endpoint.clear(); },
       "[updater] init failed: no update endpoint configured"},
      {"endpoint not http", [](updater::Settings& s) { s.endpoint = "file:///updates"; },
       "[updater] init failed: update endpoint: not an http or https address: file:///updates"},
      {"key not a minisign key", [](updater::Settings& s) { s.pubkey = base64("hello"); },
       "[updater] init failed: updater public key: not a minisign public key file"},
      {"bundle gone", [](updater::Settings& s) { s.bundle = "/nonexistent/V.app"; },
       "[updater] init failed: installed bundle /nonexistent/V.app: No such file or directory"},
  };
  for (const auto& c : cases) {
    Rig rig;
    // A local copy, changed by the case and then read by the factory; calling rig.settings() again
    // would lose the change.
    auto settings = rig.settings();
    c.change(settings);
    Lines lines;
    auto outcome = updater::run_update([&] { return updater::Updater::create(settings); }, [] {},
                                       [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(outcome, Outcome::init_failed) << c.name;
    EXPECT_EQ(lines, Lines{c.line}) << c.name;
    EXPECT_TRUE(rig.server.requests().empty()) << c.name;
  }
}

// The checks come in a fixed order: first the registered configuration, then the bundle. "k" is no
// valid key, yet the second error is about the bundle, because the key is not looked at until a
// bundle is found.
TEST(UpdateFlow, TheAppsUpdaterNeedsThePluginAndAnInstalledBundle) {
  auto app = std::make_shared<shell::testing::FakeApp>();
  auto r = updater::updater_for(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the updater plug-in is not registered");
  app->manage(std::make_shared<shell::UpdaterConfig>(
      shell::UpdaterConfig{{"https://api.example/updates/{{target}}/{{arch}}/{{current_version}}"}, "k", "0.1.0"}));
  r = updater::updater_for(app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no installed bundle to update (the program is not in a folder named *.app)");
}

}  // namespace
