#pragma once
// A D-Bus session bus and an unlocked gnome-keyring of this test's own, so that the real keychain
// can hold an access token without racing other tests that share the desktop's keyring.
#include <fstream>

#include "process/child.hpp"
#include "sidecar_test/support.hpp"

namespace sidecar_test {

class PrivateKeyring {
 public:
  explicit PrivateKeyring(const std::filesystem::path& dir) {
    auto bus = dir / "bus";
    auto address = "unix:path=" + bus.string();
    auto dbus = process::spawn({"dbus-daemon",
                                {"--session", "--nofork", "--nopidfile", "--address=" + address},
                                {},
                                std::nullopt,
                                process::Stdio::null,
                                process::Stdio::null,
                                process::Stdio::null});
    if (!dbus || !wait_until([&] { return std::filesystem::exists(bus); }, 10s)) return;
    m_dbus = std::move(*dbus);
    std::filesystem::create_directories(dir / "keyring-data");
    auto keyring = process::spawn(
        {"gnome-keyring-daemon",
         {"--foreground", "--unlock", "--components=secrets"},
         {{"DBUS_SESSION_BUS_ADDRESS", address}, {"XDG_DATA_HOME", (dir / "keyring-data").string()}},
         std::nullopt,
         process::Stdio::pipe,
         process::Stdio::null,
         process::Stdio::null});
    if (!keyring) return;
    std::string password = "sonavox-e2e-keyring";
    (void)process::write_all(keyring->stdin_pipe->get(), std::as_bytes(std::span(password)));
    keyring->stdin_pipe.reset();
    m_keyring = std::move(*keyring);
    auto owned = [&] {
      auto r = process::run_capture(
          "dbus-send",
          {"--bus=" + address, "--dest=org.freedesktop.DBus", "--type=method_call", "--print-reply",
           "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"});
      return r && r->out.find("true") != std::string::npos;
    };
    if (wait_until(owned, 10s)) m_address = address;
  }
  ~PrivateKeyring() {
    for (auto* child : {&m_keyring, &m_dbus})
      if (*child && !(*child)->reaped()) {
        (void)(*child)->kill();
        (void)(*child)->wait();
      }
  }
  // Empty when the keyring did not come up.
  const std::string& bus_address() const { return m_address; }
  // For tests of a keyring that stops answering (SIGSTOP) and resumes (SIGCONT).
  int keyring_pid() const { return m_keyring ? m_keyring->pid() : 0; }

 private:
  std::optional<process::Child> m_dbus;
  std::optional<process::Child> m_keyring;
  std::string m_address;
};

}  // namespace sidecar_test
