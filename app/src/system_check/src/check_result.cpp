/*
 * Turns check outcomes into the two forms they leave in: JSON for the caller and one log line per
 * item. The enums are mapped to fixed strings by hand, with a Status in lower case for JSON and
 * capitalised for the log. The ok and fail factories fill the same CheckResult aggregate, and
 * describe_429 picks the message text for a rate-limited answer.
 */
#include "system_check/check_result.hpp"

#include <cstdio>

namespace system_check {
namespace {

constexpr std::string_view kRateLimited = "Rate limited — wait a moment and retry.";

std::string_view kind_name(FixAction::Kind kind) {
  switch (kind) {
    case FixAction::Kind::none: return "none";
    case FixAction::Kind::retry: return "retry";
    case FixAction::Kind::sign_in: return "sign_in";
    case FixAction::Kind::open_url: return "open_url";
    case FixAction::Kind::grant_macos_permission: return "grant_macos_permission";
    case FixAction::Kind::restart_sidecar: return "restart_sidecar";
    case FixAction::Kind::open_privacy_settings: return "open_privacy_settings";
  }
  return "none";
}

std::string_view pane_name(PermissionPane pane) {
  return pane == PermissionPane::microphone ? "microphone" : "screen_recording";
}

}  // namespace

std::string_view json_name(Status status) {
  switch (status) {
    case Status::Ok: return "ok";
    case Status::Warn: return "warn";
    case Status::Fail: return "fail";
    case Status::Skip: return "skip";
  }
  return "skip";
}

std::string_view log_name(Status status) {
  switch (status) {
    case Status::Ok: return "Ok";
    case Status::Warn: return "Warn";
    case Status::Fail: return "Fail";
    case Status::Skip: return "Skip";
  }
  return "Skip";
}

base::Json to_json(const FixAction& action) {
  // `kind` is in every object and decides which other key exists, so a reader has to look at it
  // first: a retry is just {"kind":"retry"}, while `url` and `uri` are both filled from `text`.
  base::Json out = {{"kind", kind_name(action.kind)}};
  if (action.kind == FixAction::Kind::open_url) out["url"] = action.text;
  if (action.kind == FixAction::Kind::grant_macos_permission) out["pane"] = pane_name(action.pane);
  if (action.kind == FixAction::Kind::open_privacy_settings) out["uri"] = action.text;
  return out;
}

CheckResult CheckResult::ok(std::string_view id, std::string_view label, bool blocking, std::uint64_t elapsed_ms) {
  return {id, label, blocking, Status::Ok, {}, FixAction::none(), elapsed_ms};
}

CheckResult CheckResult::fail(std::string_view id, std::string_view label, bool blocking, std::uint64_t elapsed_ms,
                              std::string_view message, FixAction action) {
  return {id, label, blocking, Status::Fail, std::string(message), std::move(action), elapsed_ms};
}

base::Json to_json(const CheckResult& r) {
  return {{"id", r.id},
          {"label", r.label},
          {"blocking", r.blocking},
          {"status", json_name(r.status)},
          {"message", r.message},
          {"action", to_json(r.action)},
          {"elapsed_ms", r.elapsed_ms}};
}

base::Json to_json(const std::vector<CheckResult>& results) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  base::Json out = base::Json::array();
  for (const auto& r : results) out.push_back(to_json(r));
  return out;
}

std::string result_line(const CheckResult& r) {
  char head[96];
  // A string_view need not end in a zero byte, which %s relies on, hence the copies.
  const std::string id(r.id);
  const std::string status(log_name(r.status));
  // The head is cut at 95 characters if it ever grows longer; the message is added outside the
  // buffer and so keeps its full length. A three-letter id gets ten spaces before it to fill 13
  // columns.
  std::snprintf(head, sizeof head, "[syscheck] %13s %s %5llu", id.c_str(), status.c_str(),
                static_cast<unsigned long long>(r.elapsed_ms));
  return std::string(head) + "ms  " + r.message;
}

std::string describe_429(std::string_view body) {
  // The last argument turns off parse exceptions: a body that isn't JSON comes back discarded and
  // gives the fixed text.
  auto doc = base::Json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::string(kRateLimited);
  // Starts at the whole document and moves to its "error" member if there is one, so
  // {"error":{"message":"Slow down"}} and {"message":"Slow down"} both give "Slow down". An
  // "error" that is a plain string, or a message that is empty or no string, gives the fixed text.
  const base::Json* error = &doc;
  if (doc.is_object())
    if (auto it = doc.find("error"); it != doc.end()) error = &*it;
  if (error->is_object())
    if (auto m = error->find("message"); m != error->end() && m->is_string() && !m->get<std::string>().empty())
      return m->get<std::string>();
  return std::string(kRateLimited);
}

}  // namespace system_check
