/*
 * Checks how raw window property bytes become UTF-8 text, and how an application name is taken
 * from the WM_CLASS property.
 */
#include "platform_screen/text_property.hpp"

#include <gtest/gtest.h>

namespace platform_screen {
namespace {

// Takes the length from the view, so NUL bytes inside the value are kept.
std::span<const char> bytes(std::string_view s) { return {s.data(), s.size()}; }

TEST(PropertyText, DecodesEachEncoding) {
  struct Case {
    std::string_view value;
    TextEncoding encoding;
    std::string want;
  };
  // Invalid UTF-8 becomes U+FFFD, and text ends at the first NUL. In the compound text, ESC - A
  // selects Latin-1 for the high bytes and ESC ( B selects ASCII; neither sequence appears in the
  // result.
  const Case cases[] = {
      {"Caf\xc3\xa9 \xe2\x80\x94 menu", TextEncoding::utf8, "Caf\xc3\xa9 \xe2\x80\x94 menu"},
      {"bad \xff byte", TextEncoding::utf8, "bad \xef\xbf\xbd byte"},
      {"Caf\xe9", TextEncoding::latin1, "Caf\xc3\xa9"},
      {{"cut\0after", 9}, TextEncoding::latin1, "cut"},
      {"\x1b-Aa\xe9\x1b(B z", TextEncoding::compound_text, "a\xc3\xa9 z"},
      {"", TextEncoding::utf8, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(property_text(bytes(c.value), c.encoding), c.want) << c.value;
}

TEST(WmClassAppName, PrefersTheClass) {
  // WM_CLASS holds the instance and then the class, each ended by a NUL. An empty class falls back
  // to the instance.
  EXPECT_EQ(wm_class_app_name(bytes({"gedit\0Gedit\0", 12})), "Gedit");
  EXPECT_EQ(wm_class_app_name(bytes({"only\0\0", 6})), "only");
  EXPECT_EQ(wm_class_app_name(bytes({"no-terminator", 13})), "no-terminator");
  EXPECT_EQ(wm_class_app_name(bytes("")), "");
}

}  // namespace
}  // namespace platform_screen
