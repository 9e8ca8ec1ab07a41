/*
 * Covers the path from small text files in a data folder to the settings the app uses. Reading
 * turns the files into optional values plus messages tagged with a stream; applying stores the
 * values in process-wide cells that accept a value once, and the base address lookup then consults
 * them. The reading and parsing tables run in-process because they touch no shared state, while
 * the cells are exercised in a child so that other tests do not inherit them. Message text and
 * order are compared exactly.
 */
#include "overrides/overrides.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "test_support/child.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using overrides::Message;
using Stream = Message::Stream;
using Files = std::map<std::string, std::string>;

// Spelled out by hand in the order the rejection messages list the names, since those messages are
// compared as whole strings.
const std::string kAllowed =
    "RAG_ENABLED, DEDUP_NUDGE, SPECULATE, KDR_VISION_IN_HISTORY, KDR_VISION_RECALL_ENABLED, "
    "VELMORA_SESSION_ARCHIVE, KDR_SESSION_ARCHIVE";

// Fields a row leaves out stay empty, which asserts that no such override was found and that no
// message was produced.
struct Want {
  std::optional<std::string> endpoint, data_endpoint, jd_id;
  std::optional<auth::GatePairs> gates;
  // Messages with "{dir}" standing for the folder.
  std::vector<std::pair<Stream, std::string>> messages;
};

// One folder layout: file names mapped to their raw bytes, and what reading that folder must give.
// The map sorts by name, so the order in which files are written says nothing about the order in
// which they are read.
struct Case {
  std::string name;
  Files files;
  Want want;
};

// Fills in the temporary folder, whose path is known only at run time. Each search restarts at the
// beginning of the text, so the loop ends only because the folder's path does not itself contain
// "{dir}"; 5 is the length of that marker.
std::string expand(std::string text, const std::filesystem::path& dir) {
  for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}"))
    text.replace(at, 5, dir.string());
  return text;
}

TEST(OverrideFiles, Table) {
  const Case cases[] = {
      {"no files", {}, {}},
      {"endpoint cleaned",
       {{"endpoint.txt", " https://api.example.com///\n"}},
       {.endpoint = "https://api.example.com",
        .messages = {{Stream::out, "[endpoint] override from {dir}/endpoint.txt: https://api.example.com"}}}},
      {"endpoint unicode blanks trimmed",
       {{"endpoint.txt", "\u00a0\u3000https://a.example\u2003\r\n"}},
       {.endpoint = "https://a.example",
        .messages = {{Stream::out, "[endpoint] override from {dir}/endpoint.txt: https://a.example"}}}},
      {"endpoint http rejected",
       {{"endpoint.txt", "http://api.example.com/\n"}},
       {.messages = {{Stream::err, "[endpoint] IGNORED {dir}/endpoint.txt — must start with https:// (got "
                                   "http://api.example.com)"}}}},
      {"endpoint capital scheme rejected",
       {{"endpoint.txt", "HTTPS://api.example.com"}},
       {.messages = {{Stream::err, "[endpoint] IGNORED {dir}/endpoint.txt — must start with https:// (got "
                                   "HTTPS://api.example.com)"}}}},
      {"endpoint only slashes", {{"endpoint.txt", "///\n"}}, {}},
      {"endpoint only blanks", {{"endpoint.txt", " \t\n\n"}}, {}},
      {"endpoint not utf8", {{"endpoint.txt", "https://a.example/\xff"}}, {}},
      {"gates one allowed one unknown",
       {{"gates.txt", "# comment\n\n SPECULATE = 0 \r\nFOO=1\n"}},
       {.gates = auth::GatePairs{{"SPECULATE", "0"}},
        .messages = {{Stream::err, "[gates] IGNORED FOO from {dir}/gates.txt — not an overridable gate (allowed: " +
                                       kAllowed + ")"},
                     {Stream::out, "[gates] 1 override(s) from {dir}/gates.txt: SPECULATE=0"}}}},
      {"gates only unknown",
       {{"gates.txt", "FOO=1\nBAR=2\n"}},
       {.messages = {{Stream::err, "[gates] IGNORED FOO from {dir}/gates.txt — not an overridable gate (allowed: " +
                                       kAllowed + ")"},
                     {Stream::err, "[gates] IGNORED BAR from {dir}/gates.txt — not an overridable gate (allowed: " +
                                       kAllowed + ")"}}}},
      {"gates two pairs in file order",
       {{"gates.txt", "RAG_ENABLED=1\nKDR_SESSION_ARCHIVE=off"}},
       {.gates = auth::GatePairs{{"RAG_ENABLED", "1"}, {"KDR_SESSION_ARCHIVE", "off"}},
        .messages = {{Stream::out,
                      "[gates] 2 override(s) from {dir}/gates.txt: RAG_ENABLED=1 KDR_SESSION_ARCHIVE=off"}}}},
      {"empty dataplane.txt disables auto",
       {{"dataplane.txt", ""}, {"dataplane.auto.txt", "https://data.example\n"}},
       {}},
      {"auto only is the server label",
       {{"dataplane.auto.txt", "https://data.example/\n"}},
       {.data_endpoint = "https://data.example",
        .messages = {{Stream::out,
                      "[endpoint] DATA-PLANE override (server) from {dir}/dataplane.auto.txt: https://data.example"}}}},
      {"manual wins over auto",
       {{"dataplane.txt", "https://manual.example"}, {"dataplane.auto.txt", "https://auto.example"}},
       {.data_endpoint = "https://manual.example",
        .messages = {{Stream::out,
                      "[endpoint] DATA-PLANE override (manual) from {dir}/dataplane.txt: https://manual.example"}}}},
      {"unreadable manual falls back to auto",
       {{"dataplane.txt", "\xc3("}, {"dataplane.auto.txt", "https://auto.example"}},
       {.data_endpoint = "https://auto.example",
        .messages = {{Stream::out,
                      "[endpoint] DATA-PLANE override (server) from {dir}/dataplane.auto.txt: https://auto.example"}}}},
      {"dataplane http rejected",
       {{"dataplane.txt", "http://data.example"}},
       {.messages = {{Stream::err, "[endpoint] IGNORED {dir}/dataplane.txt — must start with https:// (got "
                                   "http://data.example)"}}}},
      {"jd keeps trailing slash",
       {{"jd.txt", "  jd-42/ \n"}},
       {.jd_id = "jd-42/", .messages = {{Stream::out, "[deck] jd_id override from {dir}/jd.txt: jd-42/"}}}},
      {"jd blank", {{"jd.txt", "\n \n"}}, {}},
      {"all four in order",
       {{"jd.txt", "j"}, {"dataplane.txt", "https://d"}, {"gates.txt", "DEDUP_NUDGE=1"}, {"endpoint.txt", "https://e"}},
       {.endpoint = "https://e",
        .data_endpoint = "https://d",
        .jd_id = "j",
        .gates = auth::GatePairs{{"DEDUP_NUDGE", "1"}},
        .messages = {{Stream::out, "[endpoint] override from {dir}/endpoint.txt: https://e"},
                     {Stream::out, "[gates] 1 override(s) from {dir}/gates.txt: DEDUP_NUDGE=1"},
                     {Stream::out, "[endpoint] DATA-PLANE override (manual) from {dir}/dataplane.txt: https://d"},
                     {Stream::out, "[deck] jd_id override from {dir}/jd.txt: j"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per row, so files from an earlier row cannot leak into this one.
    test_support::TempDir dir;
    for (const auto& [name, text] : c.files) test_support::write_file(dir / name, text);
    auto got = overrides::read_override_files(dir.path());
    EXPECT_EQ(got.endpoint, c.want.endpoint);
    EXPECT_EQ(got.data_endpoint, c.want.data_endpoint);
    EXPECT_EQ(got.jd_id, c.want.jd_id);
    EXPECT_EQ(got.gates, c.want.gates);
    // Flattened into pairs so that one vector comparison covers stream, text, count and order
    // together.
    std::vector<std::pair<Stream, std::string>> messages;
    for (const auto& m : got.messages) messages.emplace_back(m.stream, m.text);
    std::vector<std::pair<Stream, std::string>> want;
    for (const auto& [s, t] : c.want.messages) want.emplace_back(s, expand(t, dir.path()));
    EXPECT_EQ(messages, want);
  }
}

TEST(OverrideFiles, UnreadableFileIsSkipped) {
  test_support::TempDir dir;
  // A folder where a file is expected cannot be read as text.
  std::filesystem::create_directories(dir / "endpoint.txt");
  test_support::write_file(dir / "jd.txt", "j");
  auto got = overrides::read_override_files(dir.path());
  EXPECT_FALSE(got.endpoint);
  EXPECT_EQ(got.jd_id, "j");
  // The one message is the jd override: a file that cannot be read is passed over without a
  // complaint, and the files after it are still handled.
  ASSERT_EQ(got.messages.size(), 1u);
}

TEST(GateParser, Table) {
  // What lands in rejected depends on the fault: a well-formed line with an unlisted name gives
  // just the name, while a line lacking "=", a name or a value gives the whole trimmed line.
  struct GateCase {
    std::string text;
    auth::GatePairs accepted;
    std::vector<std::string> rejected;
  };
  // In the mixed row, BAD is rejected as a whole line and X=2 as the name X, while the two good
  // pairs around them are kept in file order. Blank lines and lines starting with "#" appear in
  // neither list.
  const GateCase cases[] = {
      {"", {}, {}},
      {"RAG_ENABLED=1", {{"RAG_ENABLED", "1"}}, {}},
      {"  RAG_ENABLED  =  true  \r\n", {{"RAG_ENABLED", "true"}}, {}},
      // Split at the first '=' only: the value may hold more.
      {"SPECULATE=a=b", {{"SPECULATE", "a=b"}}, {}},
      {"# RAG_ENABLED=1\n   \n#x", {}, {}},
      {"UNKNOWN=1", {}, {"UNKNOWN"}},
      {" no equals sign ", {}, {"no equals sign"}},
      {"RAG_ENABLED=", {}, {"RAG_ENABLED="}},
      {"= 1", {}, {"= 1"}},
      // Names are case-sensitive.
      {"rag_enabled=1", {}, {"rag_enabled"}},
      {"DEDUP_NUDGE=0\nBAD\nVELMORA_SESSION_ARCHIVE=1\nX=2\n",
       {{"DEDUP_NUDGE", "0"}, {"VELMORA_SESSION_ARCHIVE", "1"}},
       {"BAD", "X"}},
      // Every allowed name is accepted.
      {"RAG_ENABLED=1\nDEDUP_NUDGE=1\nSPECULATE=1\nKDR_VISION_IN_HISTORY=1\nKDR_VISION_RECALL_ENABLED=1\n"
       "VELMORA_SESSION_ARCHIVE=1\nKDR_SESSION_ARCHIVE=1",
       {{"RAG_ENABLED", "1"}, {"DEDUP_NUDGE", "1"}, {"SPECULATE", "1"}, {"KDR_VISION_IN_HISTORY", "1"},
        {"KDR_VISION_RECALL_ENABLED", "1"}, {"VELMORA_SESSION_ARCHIVE", "1"}, {"KDR_SESSION_ARCHIVE", "1"}},
       {}},
  };
  for (const auto& c : cases) {
    // The list of allowed names is an argument, so the parser itself holds no names; the real list
    // is passed here.
    auto got = overrides::parse_gate_overrides(c.text, overrides::ALLOWED_GATES);
    EXPECT_EQ(got.accepted, c.accepted) << c.text;
    EXPECT_EQ(got.rejected, c.rejected) << c.text;
  }
}

// The cells are process-wide, so their behaviour is checked in a child process.
TEST(OverrideCells, SetOnceAndBaseAddressOrder) {
  // Each check returns its own number from 10 to 15, so the exit status tells which step failed.
  auto r = test_support::run_in_child([] {
    ::unsetenv("VELMORA_PROXY_URL");
    // Read with the variable unset and nothing applied yet, so this is the built-in address. It
    // has to come before the first apply, because a stored override cannot be taken back.
    std::string built_in = auth::proxy_base_url();
    if (!built_in.starts_with("https://")) return 10;

    test_support::TempDir dir;
    test_support::write_file(dir / "endpoint.txt", "https://first.example/");
    test_support::write_file(dir / "gates.txt", "RAG_ENABLED=0");
    overrides::apply(overrides::read_override_files(dir.path()));
    if (auth::proxy_base_url() != "https://first.example") return 11;

    // A second round never changes what the first stored.
    test_support::write_file(dir / "endpoint.txt", "https://second.example/");
    test_support::write_file(dir / "gates.txt", "SPECULATE=1");
    overrides::apply(overrides::read_override_files(dir.path()));
    // Both cells are checked separately. The gates must still be the first round's pair alone:
    // SPECULATE=1 is neither added to them nor put in their place.
    if (*auth::ENDPOINT_OVERRIDE.get() != "https://first.example") return 12;
    if (*auth::GATE_OVERRIDES.get() != auth::GatePairs{{"RAG_ENABLED", "0"}}) return 13;

    ::setenv("VELMORA_PROXY_URL", "http://127.0.0.1:9", 1);
    // The environment variable outranks the stored override and is not held to the https rule that
    // the file is.
    if (auth::proxy_base_url() != "http://127.0.0.1:9") return 14;
    ::setenv("VELMORA_PROXY_URL", "", 1);
    // An empty variable counts as unset, so the lookup falls back to the stored override, not to
    // the built-in address.
    if (auth::proxy_base_url() != "https://first.example") return 15;
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.err;
  // Accepted overrides are reported on stdout, in the order they were read.
  auto out = test_support::lines_of(r.out);
  // Two rounds with two accepted files each give four lines: the second round is still reported
  // although the cells kept the first round's values.
  ASSERT_EQ(out.size(), 4u) << r.out;
  EXPECT_TRUE(out[0].starts_with("[endpoint] override from ")) << out[0];
  EXPECT_TRUE(out[1].starts_with("[gates] 1 override(s) from ")) << out[1];
}

}  // namespace
