#pragma once
// A machine signed in at the back-end stand-in: the stand-in runs for the test, a session is made
// there as if the person had signed in earlier, and its items go into the app's keychain before the
// app starts. The app reaches the stand-in through VELMORA_PROXY_URL and the desktop's PulseAudio
// through PULSE_SERVER (AppUnderTest gives it a runtime folder of its own), so its system check
// meets a real session, a real microphone and the real engine and passes, as on a person's machine.
#include "account_test/backend_stub.hpp"
#include "app_under_test.hpp"

namespace e2e {

class SignedInBackEnd {
 public:
  SignedInBackEnd() {
    if (m_stub.ok()) m_session = m_stub.mint_session("hud-e2e-device");
  }
  bool ok() const { return m_stub.ok() && m_session.is_object(); }
  account_test::BackendStub& stub() { return m_stub; }
  std::string access_token() const { return m_session.value("access_token", ""); }

  // The app's environment for the stand-in and the desktop's PulseAudio, then `extra`.
  AppUnderTest::Env env(const AppUnderTest::Env& extra = {}) const {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    AppUnderTest::Env out = {{"VELMORA_PROXY_URL", m_stub.base()},
                             {"VELMORA_APP_URL", m_stub.base()},
                             {"PULSE_SERVER", "unix:" + std::string(runtime ? runtime : "") + "/pulse/native"}};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  // Stores the session in the app's keychain (AppUnderTest runs it once its keyring is up).
  AppUnderTest::Prepare prepare() const {
    return [session = m_session](const fs::path&) -> std::string {
      const std::pair<const char*, std::string> items[] = {
          {"access_token", session.value("access_token", "")},
          {"refresh_token", session.value("refresh_token", "")},
          {"token_expires_at", std::to_string(std::time(nullptr) + 3600)},
          {"refresh_token_expires_at", std::to_string(std::time(nullptr) + 30 * 24 * 3600)},
          {"user_id", session.value("user_id", "")},
          {"server_device_id", session.value("device_id", "")},
          {"session_id", session.value("session_id", "")}};
      for (const auto& [name, value] : items)
        if (!auth::kc_set(name, value)) return std::string("the keychain item ") + name + " could not be stored";
      return {};
    };
  }

 private:
  account_test::BackendStub m_stub;
  nlohmann::json m_session;
};

}  // namespace e2e
