// The data-plane address on its way to dataplane.auto.txt: what counts as an address, and writers
// that store at the same moment.
#include "session_status/session_status.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "shell/testing/fake_app.hpp"
#include "sidecar_test/support.hpp"
#include "test_support/temp_dir.hpp"

namespace session_status {
namespace {

namespace fs = std::filesystem;

// The address goes into a one-line file and from there into the engine's environment.
TEST(DataPlaneUrl, ControlCharactersInsideAreNoAddress) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://data.example\n", "https://data.example"},  // surrounding white space is trimmed
      {"https://data.example\nVELMORA_X=1", std::nullopt},
      {"https://data.example\r/v1", std::nullopt},
      {std::string("https://data.example\0/v1", 24), std::nullopt},
      {"https://data.\x1b[31mexample", std::nullopt},
      {"https://data.example/\x7f", std::nullopt},
      {"https://data.example/with space", "https://data.example/with space"},
      {"https://d\xC3\xA4ta.example", "https://d\xC3\xA4ta.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_data_plane_url(c.in), c.want) << c.in;

  test_support::TempDir root;
  auto app = std::make_shared<shell::testing::FakeApp>(root.path());
  sidecar_test::CapturedStderr err;
  store_data_plane_url(app, base::Json{{"data_plane_url", "https://data.example\nnext"}});
  EXPECT_FALSE(fs::exists(root / "data/dataplane.auto.txt"));
  EXPECT_NE(err.text().find(R"([endpoint] IGNORED data_plane_url "https://data.example\nnext" — not an https origin)"),
            std::string::npos)
      << err.text();
}

// Two polls that store different addresses at once each write a whole file of their own and move
// it into place: the file always holds one whole address, and no store fails.
TEST(DataPlaneStore, ConcurrentWritersNeverShareATemporaryFile) {
  test_support::TempDir root;
  auto app = std::make_shared<shell::testing::FakeApp>(root.path());
  const std::string addresses[] = {"https://a.example",
                                   "https://a-much-longer-data-plane-address.example/with/a/path/of/its/own"};
  sidecar_test::CapturedStderr err;
  std::atomic<int> ready{0};
  std::vector<std::thread> writers;
  for (const auto& address : addresses)
    writers.emplace_back([&, address] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      for (int i = 0; i < 300; ++i) store_data_plane_url(app, base::Json{{"data_plane_url", address}});
    });
  for (auto& t : writers) t.join();

  EXPECT_EQ(err.text().find("could not store"), std::string::npos) << err.text();
  auto stored = test_support::read_file(root / "data/dataplane.auto.txt");
  EXPECT_TRUE(stored == addresses[0] || stored == addresses[1]) << stored;
  std::vector<std::string> left;
  for (auto& entry : fs::directory_iterator(root / "data")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"dataplane.auto.txt"});
}

}  // namespace
}  // namespace session_status
