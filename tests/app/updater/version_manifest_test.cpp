/*
 * Checks the parts of the updater that decide from text alone: which version is newer, what a
 * manifest says, which address to ask and which host an address belongs to. None of it needs a
 * server or a file. Parsers hand back either a value or an error, and the tables cover both sides;
 * the manifest errors are compared word for word because they end up in the updater's log. Host
 * comparison rests on a normalized origin, so two spellings of one host have to come out equal.
 */
#include "updater/version.hpp"

#include <gtest/gtest.h>

#include "update_fixtures.hpp"
#include "updater/manifest.hpp"

namespace {

using updater::parse_version;

TEST(Version, ParsesSemanticVersionsOnly) {
  struct Case {
    const char* text;
    bool valid;
  };
  // A leading "v" is accepted, while leading zeros are refused, in a numeric pre-release part too
  // ("-01"). The last entry has a number of twenty nines, more than 64 bits can hold, and has to
  // be refused instead of wrapping round.
  const Case cases[] = {
      {"0.1.0", true},
      {"v1.2.3", true},
      {"1.2.3-beta.1", true},
      {"1.2.3+build.7", true},
      {"1.2.3-rc.1+b", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.2.3-01", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.x", false},
      {"", false},
      {" 1.2.3", false},
      {"1.2.3-a..b", false},
      {"1.2.99999999999999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.valid) << c.text;
}

TEST(Version, Precedence) {
  // Each is below the next, as semver's own example orders them.
  const char* ordered[] = {"0.0.9",      "0.1.0",        "0.2.0-alpha",   "0.2.0-alpha.1", "0.2.0-alpha.beta",
                           "0.2.0-beta", "0.2.0-beta.2", "0.2.0-beta.11", "0.2.0-rc.1",    "0.2.0",
                           "0.10.0",     "1.0.0"};
  // Compares neighbours only, in both directions. Numeric parts compare as numbers: beta.2 is
  // below beta.11 and 0.2.0 below 0.10.0, where a comparison as text would turn both round.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(*parse_version(ordered[i]), *parse_version(ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(*parse_version(ordered[i + 1]), *parse_version(ordered[i])) << ordered[i + 1] << " > " << ordered[i];
  }
  // Neither the "v" nor the build part after "+" counts in a comparison.
  EXPECT_EQ(*parse_version("v1.2.3+a"), *parse_version("1.2.3+b"));
}

TEST(Manifest, Table) {
  // The parser only undoes the Base64 and returns the text. These signature lines are far too
  // short to be real, and still parse, because verification is a later step.
  auto sig = update_test::base64("untrusted comment: x\nRUQ=\ntrusted comment: t\nAA==\n");
  struct Case {
    std::string body;
    std::string error;  // empty: parses
  };
  // A field of the wrong type (the number 2) or an empty one gets the same error as a missing
  // field. "notes" and "pub_date" may be left out.
  const Case cases[] = {
      {R"({"version":"0.2.0","url":"https://h/a.tar.gz","signature":")" + sig + R"(","notes":"n","pub_date":"d"})", ""},
      {R"({"version":"v0.2.0","url":"https://h/a","signature":")" + sig + R"("})", ""},
      {R"({"url":"https://h/a","signature":")" + sig + R"("})", R"(manifest has no "version" text)"},
      {R"({"version":2,"url":"https://h/a","signature":")" + sig + R"("})", R"(manifest has no "version" text)"},
      {R"({"version":"0.2.0","signature":")" + sig + R"("})", R"(manifest has no "url" text)"},
      {R"({"version":"0.2.0","url":"https://h/a","signature":""})", R"(manifest has no "signature" text)"},
      {R"({"version":"next","url":"https://h/a","signature":")" + sig + R"("})",
       "manifest version is not a semantic version"},
      {R"({"version":"0.2.0","url":"https://h/a","signature":"not base64!"})", "manifest signature is not Base64 text"},
      {R"(["version"])", "manifest is not a JSON object"},
      {"<html>", "manifest is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto r = updater::parse_manifest(c.body);
    // The error is read only after the result is known to be a failure, and the value only after a
    // success.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(r->signature, "untrusted comment: x\nRUQ=\ntrusted comment: t\nAA==\n");
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
}

TEST(Endpoint, PlaceholdersAreFilled) {
  EXPECT_EQ(updater::expand_endpoint("https://api.x/updates/{{target}}/{{arch}}/{{current_version}}", "linux", "x86_64",
                                     "0.1.0"),
            "https://api.x/updates/linux/x86_64/0.1.0");
  EXPECT_EQ(updater::build_target(), "linux");
  // Guards against a processor for which the build has no name, since that name becomes part of
  // the manifest's address.
  EXPECT_NE(updater::build_arch(), "unknown");
}

TEST(Origin, SameHostMeansSameSchemeHostAndPort) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://API.Example.com/updates/x", "https://api.example.com"},
      {"https://api.example.com:443/x", "https://api.example.com"},
      {"https://api.example.com:8443/x", "https://api.example.com:8443"},
      {"http://127.0.0.1:4000/x?y=1#z", "http://127.0.0.1:4000"},
      {"https://api.example.com@evil.example/x", "https://evil.example"},
      {"file:///etc/passwd", nullptr},
      {"ftp://api.example.com/x", nullptr},
      {"/relative/path", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto o = updater::origin_of(c.url);
    if (!c.origin) {
      EXPECT_FALSE(o) << c.url;
      continue;
    }
    ASSERT_TRUE(o) << c.url << ": " << o.error();
    EXPECT_EQ(o->text(), c.origin) << c.url;
  }
  EXPECT_EQ(*updater::origin_of("https://a.example/x"), *updater::origin_of("https://A.example:443/y"));
  EXPECT_NE(*updater::origin_of("https://a.example/x"), *updater::origin_of("http://a.example/x"));
  // Hosts are compared as text without resolving them, so two names for the same machine still
  // count as different origins.
  EXPECT_NE(*updater::origin_of("http://127.0.0.1:1/x"), *updater::origin_of("http://localhost:1/x"));
}

}  // namespace
