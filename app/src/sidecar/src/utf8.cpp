/*
 * Answers the sidecar's UTF-8 check and lossy conversion by passing both to the unicode_text
 * library.
 */
#include "sidecar/log_forward.hpp"
#include "unicode_text/unicode_text.hpp"

namespace sidecar {

bool is_valid_utf8(std::string_view text) { return unicode_text::valid_utf8(text); }

std::string to_utf8_lossy(std::string_view bytes) { return unicode_text::utf8_lossy(bytes); }

}  // namespace sidecar
