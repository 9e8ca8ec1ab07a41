/*
 * Compares the quoted, escaped form of a single string and of a list of strings with exact
 * expected text, so a change to an escape, to the separator or to the brackets shows up here.
 */
#include "base/debug_quote.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
  // The NUL row passes its length, 7, since the text would otherwise end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a \"b\"", R"("a \"b\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"new\nline\r\ttab", R"("new\nline\r\ttab")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"esc\x1b del\x7f", R"("esc\u{1b} del\u{7f}")"},
      {"\x01", R"("\u{1}")"},
      {"é ✓", "\"é ✓\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(base::debug_quoted(text), want) << want;
}

TEST(DebugQuote, ListsEachTextQuoted) {
  using Strings = std::vector<std::string>;
  EXPECT_EQ(base::debug_list(Strings{}), "[]");
  EXPECT_EQ(base::debug_list(Strings{""}), R"([""])");
  EXPECT_EQ(base::debug_list(Strings{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(base::debug_list(Strings{"back\\slash", "new\nline", "esc\x1b"}),
            R"(["back\\slash", "new\nline", "esc\u{1b}"])");
}

}  // namespace
