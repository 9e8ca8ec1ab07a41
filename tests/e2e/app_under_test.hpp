#pragma once
// Running the real app in an end-to-end test: a private home (HOME and the XDG folders under the
// test's own root, set for the test process and so for the app it starts) and the app's children
// by command name.
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process/child.hpp"
#include "sidecar_test/support.hpp"

namespace e2e {

inline std::string comm(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The live children of `parent` with that command name, from the children list of each of its
// threads.
inline std::vector<int> children_named(int parent, const std::string& name) {
  std::vector<int> out;
  std::error_code ec;
  for (auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int pid; in >> pid;)
      if (comm(pid) == name && sidecar_test::process_alive(pid)) out.push_back(pid);
  }
  return out;
}

// HOME, the XDG data, config and cache folders and a private runtime folder under `root`; the
// variables are restored when the returned guards go.
inline std::deque<sidecar_test::ScopedEnv> private_home(const std::filesystem::path& root) {
  std::deque<sidecar_test::ScopedEnv> env;
  for (auto [name, sub] : {std::pair{"HOME", "home"},
                           {"XDG_DATA_HOME", "home/.local/share"},
                           {"XDG_CONFIG_HOME", "home/.config"},
                           {"XDG_CACHE_HOME", "home/.cache"},
                           {"XDG_RUNTIME_DIR", "run"}}) {
    std::filesystem::create_directories(root / sub);
    env.emplace_back(name, (root / sub).string());
  }
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  return env;
}

// Kills and reaps the app when a test ends before it did.
struct ReapOnExit {
  process::Child& child;
  ~ReapOnExit() {
    if (!child.reaped()) {
      (void)child.kill();
      (void)child.wait();
    }
  }
};

}  // namespace e2e
