/*
 * Decodes the raw bytes of X11 text properties into UTF-8. property_text() cuts the value at its
 * first NUL, leaves UTF-8 to base::utf8_lossy and converts the other encodings byte by byte.
 * wm_class_app_name() picks one of two names and decodes it through the same function.
 */
#include "platform_screen/text_property.hpp"

#include <algorithm>
#include <string_view>

#include "base/utf8.hpp"

namespace platform_screen {
namespace {

std::string_view up_to_nul(std::span<const char> value) {
  std::string_view text(value.data(), value.size());
  // Without a NUL, find() gives npos and the whole value is kept.
  return text.substr(0, text.find('\0'));
}

void append_latin1(std::string& out, unsigned char c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    // Latin-1 codes equal the first 256 Unicode code points, so the upper half takes two bytes:
    // 0xE9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Skips one ISO 2022 escape or control sequence starting at text[i] (ESC or CSI); returns the index
// after it.
std::size_t skip_sequence(std::string_view text, std::size_t i) {
  // A CSI sequence runs to a byte in 0x40..0x7E; an ESC sequence is optional intermediate bytes
  // and one final byte, so ESC % G is three bytes long.
  const bool csi = static_cast<unsigned char>(text[i]) == 0x9B;
  ++i;
  if (csi) {
    while (i < text.size() && !(text[i] >= 0x40 && text[i] <= 0x7E)) ++i;
  } else {
    while (i < text.size() && text[i] >= 0x20 && text[i] <= 0x2F) ++i;  // intermediate bytes
  }
  // The cap matters for a sequence cut off by the end of the text.
  return std::min(text.size(), i + 1);  // the final byte
}

}  // namespace

std::string property_text(std::span<const char> value, TextEncoding encoding) {
  const std::string_view text = up_to_nul(value);
  if (encoding == TextEncoding::utf8) return base::utf8_lossy(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (encoding == TextEncoding::compound_text) {
      // Has to come before the control-byte test, which would drop the introducer alone and leave
      // the rest of the sequence as visible text.
      if (c == 0x1B || c == 0x9B) {
        i = skip_sequence(text, i);
        continue;
      }
      if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x80 && c < 0xA0)) {
        ++i;
        continue;
      }
    }
    append_latin1(out, c);
    ++i;
  }
  return out;
}

std::string wm_class_app_name(std::span<const char> value) {
  const std::string_view all(value.data(), value.size());
  const std::string_view instance = all.substr(0, all.find('\0'));
  std::string_view klass;
  // True when a NUL was found, so the start of the class is at most all.size(), which substr
  // accepts.
  if (instance.size() < all.size()) {
    klass = all.substr(instance.size() + 1);
    klass = klass.substr(0, klass.find('\0'));
  }
  const std::string_view chosen = klass.empty() ? instance : klass;
  return property_text(std::span<const char>(chosen.data(), chosen.size()), TextEncoding::latin1);
}

}  // namespace platform_screen
