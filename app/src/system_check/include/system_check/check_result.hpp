#pragma once
// One item of the system check: whether it passed, whether its failure keeps Start disabled, what to
// tell the person and which fix to offer. Plus the pure pieces the probes and the runner share: the
// JSON form the page reads, the log line, and the text for a rate-limited upstream.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace system_check {

enum class Status : std::uint8_t { Ok, Warn, Fail, Skip };

std::string_view json_name(Status status);  // "ok", "warn", "fail", "skip"
std::string_view log_name(Status status);   // "Ok", "Warn", "Fail", "Skip"

enum class PermissionPane : std::uint8_t { microphone, screen_recording };

// The fix offered for an outcome; `text` carries the variant's data (the address of `open_url`, the
// settings URI of `open_privacy_settings`).
struct FixAction {
  enum class Kind : std::uint8_t {
    none,
    retry,
    sign_in,
    open_url,
    grant_macos_permission,
    restart_sidecar,
    open_privacy_settings
  };
  Kind kind = Kind::none;
  PermissionPane pane = PermissionPane::microphone;
  std::string text;

  static FixAction none() { return {}; }
  static FixAction retry() { return {Kind::retry}; }
  static FixAction sign_in() { return {Kind::sign_in}; }
  static FixAction restart_sidecar() { return {Kind::restart_sidecar}; }
  static FixAction grant(PermissionPane p) { return {Kind::grant_macos_permission, p, {}}; }
  bool operator==(const FixAction&) const = default;
};

// {"kind": …} with "url", "pane" or "uri" for the variants that carry data.
base::Json to_json(const FixAction& action);

struct CheckResult {
  std::string_view id;
  std::string_view label;
  bool blocking = false;
  Status status = Status::Skip;
  std::string message;  // empty when the item passed
  FixAction action;
  std::uint64_t elapsed_ms = 0;

  static CheckResult ok(std::string_view id, std::string_view label, bool blocking, std::uint64_t elapsed_ms);
  static CheckResult fail(std::string_view id, std::string_view label, bool blocking, std::uint64_t elapsed_ms,
                          std::string_view message, FixAction action);
};

// {id, label, blocking, status, message, action, elapsed_ms} in that key order.
base::Json to_json(const CheckResult& result);
base::Json to_json(const std::vector<CheckResult>& results);

// "[syscheck] " + id right-aligned in 13 columns, status, elapsed right-aligned in 5 columns + "ms",
// two blanks, the message.
std::string result_line(const CheckResult& result);

// The text shown for an HTTP 429 answer: the body's (or its "error" object's) non-empty "message",
// else "Rate limited — wait a moment and retry.".
std::string describe_429(std::string_view body);

}  // namespace system_check
