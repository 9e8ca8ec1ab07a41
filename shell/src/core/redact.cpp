#include "shell/redact.hpp"

#include "base/url.hpp"

namespace shell {
namespace {

// Replaces every value of a "k=v&k2=v2" list with "<length>"; an item without "=" is treated as
// a value, since a bare token can be just as secret.
void append_redacted_pairs(std::string& out, std::string_view query) {
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    auto item = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      out.append(item.substr(0, eq + 1));
      out += '<' + std::to_string(item.size() - eq - 1) + '>';
    } else if (!item.empty()) {
      out += '<' + std::to_string(item.size()) + '>';
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string redact_url_query(std::string_view url) {
  auto hash = url.find('#');
  auto before_fragment = url.substr(0, hash);
  auto question = before_fragment.find('?');
  std::string out(before_fragment.substr(0, question));
  if (question != std::string_view::npos) {
    out += '?';
    append_redacted_pairs(out, before_fragment.substr(question + 1));
  }
  if (hash != std::string_view::npos) out += "#<" + std::to_string(url.size() - hash - 1) + '>';
  return out;
}

std::string link_for_log(std::string_view text) {
  if (auto url = base::parse_url(text)) return redact_url_query(url->href());
  return "<" + std::to_string(text.size()) + " bytes>";
}

}  // namespace shell
