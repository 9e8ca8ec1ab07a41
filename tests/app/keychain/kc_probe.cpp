// One keychain call in a process of its own, for tests that need a different session bus:
//   kc_probe TIMEOUT_MS get|set|delete NAME [VALUE]
// Prints "value:<text>", "none", "ok" or "error:<text>" on one line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "keychain/keychain.hpp"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  auto timeout = std::chrono::milliseconds(std::atoi(argv[1]));
  std::string op = argv[2], name = argv[3];
  auth::Keychain keychain(platform_keychain::make_secret_service_store(timeout));
  if (op == "get") {
    auto value = keychain.get(name);
    if (!value) std::printf("error:%s\n", value.error().c_str());
    else if (!*value) std::printf("none\n");
    else std::printf("value:%s\n", (*value)->c_str());
    return 0;
  }
  auto done = op == "set" && argc > 4 ? keychain.set(name, argv[4]) : keychain.remove(name);
  if (!done) std::printf("error:%s\n", done.error().c_str());
  else std::printf("ok\n");
  return 0;
}
