/*
 * Turns a set of inputs into the ordered list of variables an engine launch gets, plus the log
 * lines that explain the choices. Builder appends entries step by step: values from the app's
 * environment first, then those derived from preferences, files and placeholders, gates, defaults
 * and last the fixed ones. Many steps ask present() whether an earlier step has already set a
 * name, so moving a step changes which source wins. Entries pushed without that check override
 * earlier ones, because the last entry of a name counts. The preference readers parse JSON without
 * throwing and yield nothing on bad input.
 */
#include "sidecar_zarn/env.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace sidecar_zarn {
namespace {

using process::EnvList;

// Returns the first match, which suits the app's environment; for a finished engine list, where
// the last entry counts, gate_summary searches differently.
std::optional<std::string> lookup(const EnvList& env, std::string_view name) {
  for (auto& [n, v] : env)
    if (n == name) return v;
  return std::nullopt;
}

// An empty text counts as blank, since all_of holds for an empty range. Only ASCII white space is
// recognised: the blank and 0x09 to 0x0d.
bool is_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); });
}

std::string trim(std::string_view s) {
  auto space = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Paths are texts for the engine; a path that is not UTF-8 is converted with replacement characters.
std::string path_text(const std::filesystem::path& p);

// These are copied by exact name when not empty, without the test in passthrough_allowed. That is
// how GEMINI_API_KEY gets through although its name contains "KEY".
constexpr std::array<std::string_view, 32> forwarded_names = {
    "VELMORA_PREFERENCES_JSON", "VELMORA_SESSION_POLL_MS", "CHUNKED_PROGRESSIVE", "GLANCE_MODEL",
    "ENABLE_ANTHROPIC_FALLBACK", "TURBO_DEFAULT", "ENGINE_PRIMARY", "VISION_ENGINE_PRIMARY", "GEMINI_API_KEY",
    "GEMINI_MODEL", "ASR_PRIMARY", "SPEECHMATICS_API_KEY", "KDR_SM_AUDIO_SOURCE", "SM_AUDIO_SOURCE", "SPECULATE",
    "RAG_ENABLED", "KDR_CANDIDATE_NAME", "VELMORA_CANDIDATE_NAME", "POC_ENOUGH_CONTEXT_ENABLED",
    "POC_FLUX_EAGER_THRESHOLD", "POC_FLUX_EOT_THRESHOLD", "POC_POST_FIRE_WINDOW_MS", "POC_POST_FIRE_MIN_NEW_WORDS",
    "VISION_ENABLED", "VISION_MODEL_DEFAULT", "VISION_MODEL_ESCALATE", "VISION_MAX_TOKENS", "VISION_PAIR_WINDOW_MS",
    "VISION_PAIR_TTL_MS", "VISION_PROMPT_CACHE", "KDR_ASSEMBLYAI_ENABLED", "POC_ASSEMBLYAI_ENABLED"};

// The trailing underscore matters: "SPECULATE_" does not match plain SPECULATE, which is therefore
// listed in forwarded_names.
constexpr std::array<std::string_view, 6> family_prefixes = {"KDR_ASR_REPAIR_", "KDR_AAI_", "DEDUP_",
                                                             "MULTI_TOPIC_", "SPECULATE_", "KDR_SPECULATE_"};

constexpr std::array<std::string_view, 14> passthrough_denied = {
    "HOME", "PATH", "USER", "PORT", "SHELL", "TMPDIR", "LOG_DIR", "DECK_DIR", "RAG_FILE", "BIND_HOST",
    "SESSIONS_DIR", "KEYTERMS_FILE", "KNOWLEDGE_FILE", "OWNERSHIP_TRACES_FILE"};

// Used only for names still missing after the environment, preferences and gates, so an
// ENGINE_PRIMARY set in any of those keeps its value.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> defaults = {{
    {"GEMINI_API_KEY", "not-used-in-saas-mode"},
    {"ENGINE_PRIMARY", "gemini"},
    {"VISION_ENGINE_PRIMARY", "gemini"},
    {"SPEECHMATICS_API_KEY", "not-used-in-saas-mode"},
    {"POC_SPEECHMATICS_ENABLED", "1"},
    {"KDR_ASSEMBLYAI_ENABLED", "1"},
    {"VISION_ENABLED", "1"},
    {"RAG_RERANK_POOL", "20"},
    {"POC_SM_MIN_WORDS_TO_FIRE", "3"},
    {"SPECULATE", "1"},
    {"RAG_ENABLED", "1"},
    {"DEDUP_NUDGE", "0"},
    {"KDR_VISION_IN_HISTORY", "1"},
    {"KDR_VISION_RECALL_ENABLED", "1"},
}};

// Decides only for the broad pass-through. Secrets are matched anywhere in the name, so a harmless
// name that happens to contain "KEY" is held back too.
bool passthrough_allowed(std::string_view name) {
  if (std::find(passthrough_denied.begin(), passthrough_denied.end(), name) != passthrough_denied.end()) return false;
  for (std::string_view secret : {"KEY", "TOKEN", "SECRET", "PASSWORD", "CREDENTIAL"})
    if (name.find(secret) != std::string_view::npos) return false;
  return !name.starts_with("VELMORA_");
}

class Builder {
 public:
  // Keeps a reference, so the inputs must outlive the builder. A builder serves one build(), which
  // moves the result out.
  explicit Builder(const EnvInputs& in) : m_in(in) {}

  // Looks at the entries pushed so far, not at the app's environment; the answer depends on where
  // in build() it is asked.
  bool present(std::string_view name) const {
    return std::any_of(m_out.entries.begin(), m_out.entries.end(), [&](auto& e) { return e.first == name; });
  }
  void push(std::string name, std::string value) { m_out.entries.emplace_back(std::move(name), std::move(value)); }
  void log(std::string line) { m_out.log_lines.push_back(std::move(line)); }
  std::optional<std::string> var(std::string_view name) const { return lookup(m_in.environment, name); }
  // Treats an empty variable as unset but keeps one made of blanks; not_blank rejects both.
  std::optional<std::string> non_empty(std::string_view name) const {
    auto v = var(name);
    return v && !v->empty() ? v : std::nullopt;
  }
  std::optional<std::string> not_blank(std::string_view name) const {
    auto v = var(name);
    return v && !is_blank(*v) ? v : std::nullopt;
  }

  EngineEnv build() {
    const auto& in = m_in;
    push("VELMORA_ENABLED", "1");
    // The first source that has a value wins: a variable that is not blank, then the override,
    // then the built-in id.
    push("VELMORA_JD_ID", not_blank("VELMORA_JD_ID").or_else([&] { return in.jd_id_override; }).value_or("lc_yuro-3173-58"));
    // Only this address can be redirected to another data endpoint; the control address below
    // keeps the proxy base.
    push("VELMORA_PROXY_URL",
         not_blank("VELMORA_DATA_URL").or_else([&] { return in.data_endpoint_override; }).value_or(in.proxy_base_url));
    push("VELMORA_CONTROL_URL", in.proxy_base_url);
    push("DECK_HIT_COS_MIN", var("DECK_HIT_COS_MIN").value_or("0.78"));
    if (in.access_token) push("VELMORA_DEVICE_TOKEN", *in.access_token);
    if (in.staged_dir) push("VELMORA_MODEL_CACHE_DIR", path_text(*in.staged_dir / "models"));
    // A personal tier is written under both names and hides a VELMORA_KB_PATH from the
    // environment, which is used only when there is no such tier.
    if (in.personal_kb) {
      push("VELMORA_KB_PERSONAL_PATH", path_text(*in.personal_kb));
      push("VELMORA_KB_PATH", path_text(*in.personal_kb));
    } else if (auto kb = non_empty("VELMORA_KB_PATH")) {
      push("VELMORA_KB_PATH", *kb);
    }
    if (in.common_kb) push("VELMORA_KB_COMMON_PATH", path_text(*in.common_kb));
    for (auto name : forwarded_names)
      if (auto v = non_empty(name)) push(std::string(name), *v);
    for (auto& [name, value] : in.environment) {
      bool family = std::any_of(family_prefixes.begin(), family_prefixes.end(),
                                [&](std::string_view p) { return name.starts_with(p); });
      // The present() check keeps the first non-empty value when the environment repeats a name.
      if (family && !value.empty() && !present(name)) push(name, value);
    }
    // Only the exact text "1" switches this on; an unset variable compares unequal. Names already
    // pushed are skipped and not counted.
    if (var("VELMORA_TUNING_PASSTHROUGH") == "1") {
      int count = 0;
      for (auto& [name, value] : in.environment)
        if (!value.empty() && passthrough_allowed(name) && !present(name)) {
          push(name, value);
          ++count;
        }
      log("[env] VELMORA_TUNING_PASSTHROUGH=1 — forwarded " + std::to_string(count) + " extra env var(s) to the sidecar");
    }
    // Runs after the environment steps, so that explicit settings are visible to present(), and
    // before the gates, which is why it has to look ahead at them.
    add_preferences();
    add_files_and_placeholders();
    add_gates_and_defaults();
    // Pushed last and unconditionally, so these win over the environment and gates.txt. A
    // GLANCE_MODEL forwarded earlier, for example, is overridden here.
    push("CEREBRAS_MODEL", "gemma-4-31b");
    push("GLANCE_MODEL", "gemma-4-31b");
    push("ANTHROPIC_MODEL", "claude-sonnet-4-6");
    push("PORT", std::to_string(in.port));
    push("ZARN_WS_TOKEN", in.engine_token);
    push("LOG_FORMAT", "json");
    push("VELMORA_QUIET_LOGS", "1");
    return std::move(m_out);
  }

 private:
  void add_preferences() {
    std::string prefs = var("VELMORA_PREFERENCES_JSON").value_or("");
    // Missing, malformed or non-boolean preferences leave archiving on and aggressive redaction
    // off.
    bool telemetry = extract_bool_pref(prefs, "telemetry_optin").value_or(true);
    bool redact = extract_bool_pref(prefs, "redact_aggressive").value_or(false);
    std::string archive = telemetry ? "1" : "0";
    log("[env] VELMORA_SESSION_ARCHIVE=" + archive + " (telemetry_optin " +
        (is_blank(prefs) ? "absent — WEB default true" : "from preferences") + ")");
    // Gates are pushed later and skip names already present. Without this look ahead, the value
    // derived here would make a gate for the same name be ignored.
    auto gated = [&](std::string_view n) {
      return std::any_of(m_in.gate_overrides.begin(), m_in.gate_overrides.end(), [&](auto& g) { return g.first == n; });
    };
    if (present("VELMORA_SESSION_ARCHIVE") || present("KDR_SESSION_ARCHIVE") || gated("VELMORA_SESSION_ARCHIVE") ||
        gated("KDR_SESSION_ARCHIVE"))
      log("[env] VELMORA_SESSION_ARCHIVE already set (gates.txt or environment) — keeping it, not deriving from telemetry_optin");
    else
      push("VELMORA_SESSION_ARCHIVE", archive);
    if (!present("VELMORA_REDACT_AGGRESSIVE") && !present("KDR_REDACT_AGGRESSIVE"))
      push("VELMORA_REDACT_AGGRESSIVE", redact ? "1" : "0");
    // Tests the app's environment itself, so even an empty KDR_CANDIDATE_NAME stops the
    // derivation. Otherwise the first key with usable text wins: {"candidate_name":"
    // ","name":"Ana "} gives "Ana" under both names.
    if (!var("KDR_CANDIDATE_NAME")) {
      std::optional<std::string> name;
      for (auto key : {"candidate_name", "display_name", "name"})
        if (!name) name = extract_string_pref(prefs, key);
      if (name) {
        push("KDR_CANDIDATE_NAME", *name);
        push("VELMORA_CANDIDATE_NAME", *name);
      }
    }
  }

  void add_files_and_placeholders() {
    if (auto& dir = m_in.staged_dir) {
      push("PROMPTS_DIR", path_text(*dir / "prompts"));
      push("UNTOUCHED_TOPICS_FILE", path_text(*dir / "config/untouched-topics.json"));
      if (!present("KEYTERMS_FILE")) push("KEYTERMS_FILE", path_text(*dir / "knowledge/keyterms.txt"));
    }
    // Without a staged folder the name is still set, to an empty text, so a value in the app's
    // environment does not reach the engine.
    if (!present("KEYTERMS_FILE")) push("KEYTERMS_FILE", "");
    push("KNOWLEDGE_FILE", "");
    push("RAG_FILE", "");
    // Set on top of the app's environment, these placeholders replace any real key of the same
    // name there.
    for (auto name : {"ANTHROPIC_API_KEY", "CEREBRAS_API_KEY", "DEEPGRAM_API_KEY"}) push(name, "not-used-in-saas-mode");
  }

  void add_gates_and_defaults() {
    for (auto& [name, value] : m_in.gate_overrides) {
      // The first setting of a name stands, so a name repeated in the gates keeps its first value
      // and the repeat is logged as ignored.
      if (present(name)) {
        log("[gates] gates.txt " + name + " ignored — already set from the environment");
        continue;
      }
      push(name, value);
      log("[gates] override from gates.txt: " + name + "=" + value);
    }
    for (auto [name, value] : defaults)
      if (!present(name)) push(std::string(name), std::string(value));
  }

  const EnvInputs& m_in;
  EngineEnv m_out;
};

std::string path_text(const std::filesystem::path& p) { return base::utf8_lossy(p.native()); }

// Parses the whole text on each call and looks only at top-level keys. A key holding null is
// returned as a JSON null, which the type checks of both callers then reject.
std::optional<nlohmann::json> pref_value(std::string_view prefs, std::string_view key) {
  if (prefs.empty()) return std::nullopt;
  auto parsed = nlohmann::json::parse(prefs, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto it = parsed.find(key);
  if (it == parsed.end()) return std::nullopt;
  return *it;
}

}  // namespace

EngineEnv build_engine_env(const EnvInputs& in) { return Builder(in).build(); }

// Accepts a real JSON boolean only; the text "true" or the number 1 yields nothing.
std::optional<bool> extract_bool_pref(std::string_view prefs, std::string_view key) {
  auto v = pref_value(prefs, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> extract_string_pref(std::string_view prefs, std::string_view key) {
  auto v = pref_value(prefs, key);
  if (!v || !v->is_string()) return std::nullopt;
  auto text = trim(v->get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<std::string> gate_summary(const std::vector<std::string>& names, const process::EnvList& env) {
  std::vector<std::string> out;
  for (auto& name : names) {
    std::optional<std::string> value;
    // Runs through to the end without a break so that the last entry is kept. An empty value
    // prints as "NAME=", distinct from an unset one.
    for (auto& [n, v] : env)
      if (n == name) value = v;
    out.push_back(name + "=" + value.value_or("(unset → ZC default)"));
  }
  return out;
}

std::string logged_gate_summary(const process::EnvList& env) {
  std::string joined;
  for (auto& part : gate_summary({"RAG_ENABLED", "DEDUP_NUDGE", "KDR_ASSEMBLYAI_ENABLED", "POC_SPEECHMATICS_ENABLED",
                                  "KDR_VISION_IN_HISTORY", "KDR_VISION_RECALL_ENABLED"},
                                 env)) {
    if (!joined.empty()) joined += ' ';
    joined += part;
  }
  return joined;
}

}  // namespace sidecar_zarn
