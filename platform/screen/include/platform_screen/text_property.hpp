#pragma once
// Window texts as X11 properties carry them, turned into UTF-8.

#include <span>
#include <string>

namespace platform_screen {

enum class TextEncoding { utf8, latin1, compound_text };

// UTF8_STRING is checked (bad bytes become U+FFFD); STRING is ISO 8859-1; COMPOUND_TEXT is read
// as its ISO 8859-1 default with escape sequences and other control bytes dropped. A value ends
// at its first NUL.
std::string property_text(std::span<const char> value, TextEncoding encoding);

// The application name from WM_CLASS ("instance\0class\0"): the class, else the instance.
std::string wm_class_app_name(std::span<const char> value);

}  // namespace platform_screen
