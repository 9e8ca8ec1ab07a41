#pragma once
// Drives the real app's page from a test, as a browser-automation tool drives a browser: through
// WebKit's remote inspector (the app is started with WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>).
// Expressions run in the page with its real bridge, so a test can call the app's commands and
// listen to its events exactly as the page does.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace e2e {

class PageDriver {
 public:
  // Attaches to the one inspectable page, retrying until `limit` (the app may still be starting).
  static std::expected<std::unique_ptr<PageDriver>, std::string> attach(std::uint16_t inspector_port,
                                                                        std::chrono::milliseconds limit);
  virtual ~PageDriver() = default;

  // The expression's value (JSON-serialisable values only), or the page's exception text. The bound
  // is generous: a web process on a machine at full load can take many seconds to answer.
  virtual std::expected<nlohmann::json, std::string> evaluate(
      const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(30)) = 0;
};

}  // namespace e2e
