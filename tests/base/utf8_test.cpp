#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/temp_dir.hpp"

namespace {

// Every validator the programs had agrees with this one table now; the overlong, surrogate and
// cut-short rows are the ones some of them used to let through.
TEST(Utf8, ValidityAndLossyConversion) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::vector<Case> cases{
      {"", true, ""},
      {"plain", true, "plain"},
      {"h\xC3\xA9", true, "h\xC3\xA9"},
      {"\xF0\x9F\x8E\x99", true, "\xF0\x9F\x8E\x99"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong "/"
      {"\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong, 3 bytes
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xE2\x82", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // cut short
      {"\xC3"
       "A",
       false,
       "\xEF\xBF\xBD"
       "A"},                            // no continuation byte
      {"\x80", false, "\xEF\xBF\xBD"},  // lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(base::utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Utf8, DecodesOneScalarValueAndItsLength) {
  std::size_t n = 0;
  EXPECT_EQ(base::decode_utf8_at("x\xE2\x9C\x93", 1, n), U'\u2713');
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(base::decode_utf8_at("\xF0\x9F\x8E\x99", 0, n), U'\U0001F399');
  EXPECT_EQ(n, 4u);
  EXPECT_FALSE(base::decode_utf8_at("\xED\xBF\xBF", 0, n));
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\u0085a\u00a0", "a"},
      {"\u2028\u2029a b\u202f\u205f", "a b"},
      {"\u3000x\u1680", "x"},
      // Not white space: zero-width space and a lone continuation byte stay.
      {"\u200ba\u200b", "\u200ba\u200b"},
      {" a\x80 ", "a\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::trim_white_space(c.in), c.want) << c.in;
}

TEST(Utf8, ReadsAWholeFileOnlyWhenItIsText) {
  test_support::TempDir dir;
  test_support::write_file(dir / "ok.txt", "h\xC3\xA9 ok\n");
  test_support::write_file(dir / "bad.txt", "h\xC0\xAF");
  EXPECT_EQ(base::read_utf8_file(dir / "ok.txt"), "h\xC3\xA9 ok\n");
  EXPECT_EQ(base::read_utf8_file(dir / "bad.txt").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(base::read_utf8_file(dir / "missing.txt").error(), "No such file or directory");
  EXPECT_EQ(base::read_utf8_file(dir.path()).error(), "Is a directory");
}

}  // namespace
