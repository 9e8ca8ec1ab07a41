#include "shell/deep_link.hpp"

#include <algorithm>
#include <cctype>

namespace shell {

// Only the scheme is looked at, not the URL parser's rules: a second launch hands its arguments
// over as they were typed, and the opened-URL handler parses the whole list and drops it at the
// first argument that is not an absolute URL. Parsing here would drop a bad link silently, one by
// one, instead.
std::vector<std::string> deep_link_urls(std::span<const std::string> argv,
                                        const std::vector<std::string>& schemes) {
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const auto& arg = argv[i];
    auto colon = arg.find(':');
    if (colon == std::string::npos) continue;
    auto scheme = arg.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(schemes.begin(), schemes.end(), scheme) != schemes.end()) urls.push_back(arg);
  }
  return urls;
}

}  // namespace shell
