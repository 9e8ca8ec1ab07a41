/*
 * Sorts gate text into accepted pairs and rejected entries without touching shared state; storing
 * the pairs is a separate call, so a caller can report the result first.
 */
#include "overrides/overrides.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace overrides {

GateParse parse_gate_overrides(std::string_view text, std::span<const std::string_view> allowed) {
  GateParse result;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view raw = text.substr(0, lf);
    // A last line without LF gives npos and empties text. Without that case npos + 1 would wrap to
    // 0 and the same line would repeat forever.
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);

    auto line = base::trim_white_space(raw);
    if (line.empty() || line.starts_with('#')) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      result.rejected.emplace_back(line);
      continue;
    }
    auto name = base::trim_white_space(line.substr(0, eq));
    auto value = base::trim_white_space(line.substr(eq + 1));
    if (name.empty() || value.empty()) {
      result.rejected.emplace_back(line);
    } else if (std::ranges::find(allowed, name) != allowed.end()) {
      // A name given twice is kept twice.
      result.accepted.emplace_back(name, value);
    } else {
      result.rejected.emplace_back(name);
    }
  }
  return result;
}

void set_gate_overrides(auth::GatePairs pairs) { auth::GATE_OVERRIDES.set(std::move(pairs)); }

}  // namespace overrides
