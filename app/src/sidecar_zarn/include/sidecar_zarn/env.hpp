#pragma once
// The answer engine's environment: an ordered list of (name, value) built afresh before every
// launch and set in order on top of the app's environment (the last entry of a name wins).
// `build_engine_env` is pure: every input, the app's environment included, is passed in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/env.hpp"

namespace sidecar_zarn {

using GatePairs = std::vector<std::pair<std::string, std::string>>;

struct EnvInputs {
  process::EnvList environment;  // the app's environment; entries that are not UTF-8 left out
  std::optional<std::string> access_token;
  std::string proxy_base_url;
  std::optional<std::string> data_endpoint_override;
  std::optional<std::string> jd_id_override;
  GatePairs gate_overrides;
  std::string engine_token;
  std::uint16_t port = 3737;
  std::optional<std::filesystem::path> staged_dir;
  std::optional<std::filesystem::path> personal_kb;
  std::optional<std::filesystem::path> common_kb;
};

struct EngineEnv {
  process::EnvList entries;
  std::vector<std::string> log_lines;  // "[env] …" and "[gates] …", in order, for standard error
};

EngineEnv build_engine_env(const EnvInputs& in);

// Reads the live inputs (environment, keychain, overrides, token, port), builds, and writes the
// log lines to standard error.
process::EnvList build_zarn_sidecar_env(const std::optional<std::filesystem::path>& staged_dir,
                                        const std::optional<std::filesystem::path>& personal_kb,
                                        const std::optional<std::filesystem::path>& common_kb);

std::optional<bool> extract_bool_pref(std::string_view prefs, std::string_view key);
std::optional<std::string> extract_string_pref(std::string_view prefs, std::string_view key);

// "{name}={value}" for each name (the last entry of that name), or "{name}=(unset → ZC default)".
std::vector<std::string> gate_summary(const std::vector<std::string>& names, const process::EnvList& env);
// The six names the supervisor logs, joined with blanks.
std::string logged_gate_summary(const process::EnvList& env);

}  // namespace sidecar_zarn
