/*
 * Checks how the engine's environment list is built from the app's inputs, and how single
 * preferences are read from JSON text. Each environment test starts from the same minimal inputs,
 * changes a few, calls build_engine_env and looks at the entries and log lines it returns. The
 * list is ordered and may hold a name more than once, with the later entry taking effect, so most
 * checks compare the last value of a name. Inputs are passed in as data, so these tests do not
 * touch the real process environment.
 */
#include "sidecar_zarn/env.hpp"

#include <gtest/gtest.h>

namespace {

using process::EnvList;
using sidecar_zarn::EnvInputs;

// Scans to the end instead of stopping at the first match, since a later duplicate overrides an
// earlier one. Nullopt means the name is absent, while an entry with an empty value returns an
// empty string.
std::optional<std::string> last(const EnvList& env, const std::string& name) {
  std::optional<std::string> v;
  for (auto& [n, value] : env)
    if (n == name) v = value;
  return v;
}

// Counts duplicates, which last() hides.
std::size_t count(const EnvList& env, const std::string& name) {
  std::size_t n = 0;
  for (auto& e : env) n += e.first == name;
  return n;
}

// The smallest input the tests use. The URL, token and port are arbitrary, but the expectations
// below repeat the URL and port, so change them together.
EnvInputs base() {
  EnvInputs in;
  in.proxy_base_url = "https://api.example.test";
  in.engine_token = "tok";
  in.port = 3737;
  return in;
}

// Compares the whole list of names, so an added, missing, repeated or moved entry fails here. A
// new default needs its name inserted at the matching position.
TEST(EngineEnv, EmptyInputsGiveTheThirtyFourDefaultsInOrder) {
  auto built = sidecar_zarn::build_engine_env(base());
  std::vector<std::string> names;
  for (auto& [n, v] : built.entries) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "VELMORA_ENABLED", "VELMORA_JD_ID", "VELMORA_PROXY_URL", "VELMORA_CONTROL_URL", "DECK_HIT_COS_MIN",
                       "VELMORA_SESSION_ARCHIVE", "VELMORA_REDACT_AGGRESSIVE", "KEYTERMS_FILE", "KNOWLEDGE_FILE",
                       "RAG_FILE", "ANTHROPIC_API_KEY", "CEREBRAS_API_KEY", "DEEPGRAM_API_KEY", "GEMINI_API_KEY",
                       "ENGINE_PRIMARY", "VISION_ENGINE_PRIMARY", "SPEECHMATICS_API_KEY", "POC_SPEECHMATICS_ENABLED",
                       "KDR_ASSEMBLYAI_ENABLED", "VISION_ENABLED", "RAG_RERANK_POOL", "POC_SM_MIN_WORDS_TO_FIRE",
                       "SPECULATE", "RAG_ENABLED", "DEDUP_NUDGE", "KDR_VISION_IN_HISTORY", "KDR_VISION_RECALL_ENABLED",
                       "CEREBRAS_MODEL", "GLANCE_MODEL", "ANTHROPIC_MODEL", "PORT", "ZARN_WS_TOKEN", "LOG_FORMAT",
                       "VELMORA_QUIET_LOGS"}));
  EXPECT_EQ(last(built.entries, "VELMORA_JD_ID"), "lc_yuro-3173-58");
  // With no data URL in the environment and no override, the proxy URL falls back to
  // proxy_base_url.
  EXPECT_EQ(last(built.entries, "VELMORA_PROXY_URL"), "https://api.example.test");
  EXPECT_EQ(last(built.entries, "DECK_HIT_COS_MIN"), "0.78");
  EXPECT_EQ(last(built.entries, "VELMORA_SESSION_ARCHIVE"), "1");
  EXPECT_EQ(last(built.entries, "PORT"), "3737");
  // The summary has its own fixed order: RAG_ENABLED comes first here, although
  // KDR_ASSEMBLYAI_ENABLED precedes it in the entries.
  EXPECT_EQ(sidecar_zarn::logged_gate_summary(built.entries),
            "RAG_ENABLED=1 DEDUP_NUDGE=0 KDR_ASSEMBLYAI_ENABLED=1 POC_SPEECHMATICS_ENABLED=1 KDR_VISION_IN_HISTORY=1 "
            "KDR_VISION_RECALL_ENABLED=1");
  // Whole-vector equality also proves that default inputs log nothing else.
  EXPECT_EQ(built.log_lines, (std::vector<std::string>{"[env] VELMORA_SESSION_ARCHIVE=1 (telemetry_optin absent — WEB default true)"}));
}

// One row of the rules table. Only the names in want are checked, so a row says nothing about
// other entries. Nullopt demands that a name be absent, and "" demands that it be present but
// empty.
struct EnvCase {
  std::string name;
  std::function<void(EnvInputs&)> setup;
  std::vector<std::pair<std::string, std::optional<std::string>>> want;  // final value, or absent
  std::vector<std::string> log_lines;                                     // each must appear, in this order
};

// Each row isolates one precedence rule. Blank handling differs by variable: a JD id of three
// spaces falls back to the override, yet " jd 1 " keeps its spaces, and an empty DECK_HIT_COS_MIN
// is passed on empty instead of becoming 0.78.
TEST(EngineEnv, RulesTable) {
  // Shared by two rows: one expects the name trimmed to "Ada Lovelace", the other expects no name
  // at all because the environment sets KDR_CANDIDATE_NAME to empty.
  const std::string prefs_named = R"({"display_name":"  Ada Lovelace  ","telemetry_optin":false,"redact_aggressive":true})";
  std::vector<EnvCase> cases{
      {"blank JD id falls back; spaced one passes as is",
       [](EnvInputs& in) { in.environment = {{"VELMORA_JD_ID", "   "}}; in.jd_id_override = "jd-file"; },
       {{"VELMORA_JD_ID", "jd-file"}}, {}},
      {"JD id with spaces kept", [](EnvInputs& in) { in.environment = {{"VELMORA_JD_ID", " jd 1 "}}; },
       {{"VELMORA_JD_ID", " jd 1 "}}, {}},
      {"data URL: env, then override, control stays on the API base",
       [](EnvInputs& in) { in.environment = {{"VELMORA_DATA_URL", "https://data.env"}}; in.data_endpoint_override = "https://data.file"; },
       {{"VELMORA_PROXY_URL", "https://data.env"}, {"VELMORA_CONTROL_URL", "https://api.example.test"}}, {}},
      {"data override when env is blank",
       [](EnvInputs& in) { in.environment = {{"VELMORA_DATA_URL", " "}}; in.data_endpoint_override = "https://data.file"; },
       {{"VELMORA_PROXY_URL", "https://data.file"}}, {}},
      {"empty DECK_HIT_COS_MIN passes empty", [](EnvInputs& in) { in.environment = {{"DECK_HIT_COS_MIN", ""}}; },
       {{"DECK_HIT_COS_MIN", ""}}, {}},
      {"access token and staged folder",
       [](EnvInputs& in) { in.access_token = "jwt"; in.staged_dir = "/stage"; },
       {{"VELMORA_DEVICE_TOKEN", "jwt"}, {"VELMORA_MODEL_CACHE_DIR", "/stage/models"}, {"PROMPTS_DIR", "/stage/prompts"},
        {"UNTOUCHED_TOPICS_FILE", "/stage/config/untouched-topics.json"}, {"KEYTERMS_FILE", "/stage/knowledge/keyterms.txt"}},
       {}},
      {"personal tier sets both paths; common its own",
       [](EnvInputs& in) { in.personal_kb = "/kb/u1"; in.common_kb = "/kb/_common"; in.environment = {{"VELMORA_KB_PATH", "/env/kb"}}; },
       {{"VELMORA_KB_PERSONAL_PATH", "/kb/u1"}, {"VELMORA_KB_PATH", "/kb/u1"}, {"VELMORA_KB_COMMON_PATH", "/kb/_common"}}, {}},
      {"KB path from env without tiers", [](EnvInputs& in) { in.environment = {{"VELMORA_KB_PATH", "/env/kb"}}; },
       {{"VELMORA_KB_PATH", "/env/kb"}, {"VELMORA_KB_PERSONAL_PATH", std::nullopt}}, {}},
      {"forwarded and families; empty values skipped; final block wins",
       [](EnvInputs& in) {
         // PORT=1 must lose to the 3737 from base(), and GLANCE_MODEL=mine to the fixed model. The
         // two empty values must produce no entry, while DEDUP_WINDOW and MULTI_TOPIC_N pass
         // through unchanged.
         in.environment = {{"GLANCE_MODEL", "mine"}, {"ASR_PRIMARY", ""}, {"DEDUP_WINDOW", "9"}, {"KDR_AAI_X", ""},
                           {"MULTI_TOPIC_N", "2"}, {"PORT", "1"}};
       },
       {{"GLANCE_MODEL", "gemma-4-31b"}, {"ASR_PRIMARY", std::nullopt}, {"DEDUP_WINDOW", "9"}, {"KDR_AAI_X", std::nullopt},
        {"MULTI_TOPIC_N", "2"}, {"PORT", "3737"}},
       {}},
      {"tuning pass-through forwards only safe names",
       [](EnvInputs& in) {
         // Of these five variables only MY_TUNING may be forwarded by the switch, which is why the
         // expected log line counts 1.
         in.environment = {{"VELMORA_TUNING_PASSTHROUGH", "1"}, {"FOO_API_KEY", "k"}, {"HOME", "/h"}, {"VELMORA_X", "x"}, {"MY_TUNING", "7"}};
       },
       {{"MY_TUNING", "7"}, {"FOO_API_KEY", std::nullopt}, {"HOME", std::nullopt}, {"VELMORA_X", std::nullopt}},
       {"[env] VELMORA_TUNING_PASSTHROUGH=1 — forwarded 1 extra env var(s) to the sidecar"}},
      {"pass-through needs exactly 1",
       [](EnvInputs& in) { in.environment = {{"VELMORA_TUNING_PASSTHROUGH", " 1"}, {"MY_TUNING", "7"}}; },
       {{"MY_TUNING", std::nullopt}}, {}},
      {"preferences: telemetry off, redact on, trimmed display name",
       [&](EnvInputs& in) { in.environment = {{"VELMORA_PREFERENCES_JSON", prefs_named}}; },
       {{"VELMORA_SESSION_ARCHIVE", "0"}, {"VELMORA_REDACT_AGGRESSIVE", "1"}, {"KDR_CANDIDATE_NAME", "Ada Lovelace"},
        {"VELMORA_CANDIDATE_NAME", "Ada Lovelace"}},
       {"[env] VELMORA_SESSION_ARCHIVE=0 (telemetry_optin from preferences)"}},
      {"string false is not a boolean",
       [](EnvInputs& in) { in.environment = {{"VELMORA_PREFERENCES_JSON", R"({"telemetry_optin":"false"})"}}; },
       {{"VELMORA_SESSION_ARCHIVE", "1"}}, {"[env] VELMORA_SESSION_ARCHIVE=1 (telemetry_optin from preferences)"}},
      {"candidate name set but empty in env suppresses both",
       [&](EnvInputs& in) { in.environment = {{"VELMORA_PREFERENCES_JSON", prefs_named}, {"KDR_CANDIDATE_NAME", ""}}; },
       {{"KDR_CANDIDATE_NAME", std::nullopt}, {"VELMORA_CANDIDATE_NAME", std::nullopt}}, {}},
      {"env gate beats gates.txt, which beats defaults",
       [](EnvInputs& in) {
         in.environment = {{"RAG_ENABLED", "1"}};
         // The first DEDUP_NUDGE sets 1, so the second, with 0, is reported as already set.
         // RAG_ENABLED=0 loses in the same way to the 1 from the environment.
         in.gate_overrides = {{"RAG_ENABLED", "0"}, {"DEDUP_NUDGE", "1"}, {"DEDUP_NUDGE", "0"}};
       },
       {{"RAG_ENABLED", "1"}, {"DEDUP_NUDGE", "1"}},
       {"[gates] gates.txt RAG_ENABLED ignored — already set from the environment",
        "[gates] override from gates.txt: DEDUP_NUDGE=1", "[gates] gates.txt DEDUP_NUDGE ignored — already set from the environment"}},
      {"archive from gates.txt, not from telemetry",
       [](EnvInputs& in) {
         in.environment = {{"VELMORA_PREFERENCES_JSON", R"({"telemetry_optin":true})"}};
         // The preference alone would give 1, and the first expected log line still reports that.
         // The gate value 0 is what must end up in the entries.
         in.gate_overrides = {{"VELMORA_SESSION_ARCHIVE", "0"}};
       },
       {{"VELMORA_SESSION_ARCHIVE", "0"}},
       {"[env] VELMORA_SESSION_ARCHIVE=1 (telemetry_optin from preferences)",
        "[env] VELMORA_SESSION_ARCHIVE already set (gates.txt or environment) — keeping it, not deriving from telemetry_optin",
        "[gates] override from gates.txt: VELMORA_SESSION_ARCHIVE=0"}},
      {"staged KEYTERMS_FILE and the empty file entries",
       [](EnvInputs& in) { in.staged_dir = "/s"; in.environment = {{"VELMORA_TUNING_PASSTHROUGH", "1"}}; },
       {{"KEYTERMS_FILE", "/s/knowledge/keyterms.txt"}, {"RAG_FILE", ""}}, {}},
  };
  for (auto& c : cases) {
    // Fresh inputs for each row, so that no setup leaks into the next.
    auto in = base();
    c.setup(in);
    auto built = sidecar_zarn::build_engine_env(in);
    for (auto& [name, value] : c.want) EXPECT_EQ(last(built.entries, name), value) << c.name << ": " << name;
    // Index where the search for the next line begins. After a match at index 2 it becomes 3,
    // which enforces order and makes a line expected twice appear twice. Other log lines may stand
    // in between.
    std::size_t at = 0;
    for (auto& line : c.log_lines) {
      auto it = std::find(built.log_lines.begin() + static_cast<long>(at), built.log_lines.end(), line);
      // A fatal check: it leaves the test, so the remaining rows do not run. It also protects the
      // next step from using an end iterator as a position.
      ASSERT_NE(it, built.log_lines.end()) << c.name << ": missing or out of order: " << line;
      at = static_cast<std::size_t>(it - built.log_lines.begin()) + 1;
    }
  }
}

TEST(EngineEnv, GlanceModelFromTheEnvironmentIsListedTwiceAndTheLastWins) {
  auto in = base();
  in.environment = {{"GLANCE_MODEL", "mine"}};
  auto built = sidecar_zarn::build_engine_env(in);
  // Both entries must stay in the list: the forwarded "mine" and the fixed model that follows it.
  EXPECT_EQ(count(built.entries, "GLANCE_MODEL"), 2u);
  // Merging over an empty base shows which duplicate takes effect once the list becomes a real
  // "NAME=value" environment.
  auto merged = process::overlay_environment({}, built.entries);
  EXPECT_NE(std::find(merged.begin(), merged.end(), "GLANCE_MODEL=gemma-4-31b"), merged.end());
}

// Both readers run on every text, so a value of one type must give nothing from the reader of the
// other.
TEST(Preferences, ReadersTakeOnlyTheirOwnType) {
  struct Case {
    std::string prefs;
    std::optional<bool> flag;
    std::optional<std::string> text;
  };
  // Empty text, invalid JSON and a non-object root give nullopt instead of an error. The number 1
  // does not count as true, "  x " is trimmed to "x", and a string of blanks counts as absent.
  for (auto& c : std::vector<Case>{{"", std::nullopt, std::nullopt},
                                   {"not json", std::nullopt, std::nullopt},
                                   {"[1]", std::nullopt, std::nullopt},
                                   {R"({"k":true})", true, std::nullopt},
                                   {R"({"k":1})", std::nullopt, std::nullopt},
                                   {R"({"k":"  x "})", std::nullopt, "x"},
                                   {R"({"k":"   "})", std::nullopt, std::nullopt}}) {
    EXPECT_EQ(sidecar_zarn::extract_bool_pref(c.prefs, "k"), c.flag) << c.prefs;
    EXPECT_EQ(sidecar_zarn::extract_string_pref(c.prefs, "k"), c.text) << c.prefs;
  }
}

}  // namespace
