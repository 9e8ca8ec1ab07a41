#pragma once
// Deep links arrive on the command line (the desktop entry runs `Sonavox %u`): of an argument list,
// the items whose scheme is one of the app's URL schemes, in order. argv[0] is the program.

#include <span>
#include <string>
#include <vector>

namespace shell {

std::vector<std::string> deep_link_urls(std::span<const std::string> argv,
                                        const std::vector<std::string>& schemes);

}  // namespace shell
