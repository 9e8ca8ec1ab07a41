#pragma once
// A child's environment is built as a list and handed to posix_spawn; the app's own environment is
// never changed for a child.

#include <string>
#include <utility>
#include <vector>

namespace process {

using EnvEntry = std::pair<std::string, std::string>;
using EnvList = std::vector<EnvEntry>;

// The calling process's environment as (name, value) pairs, in the order the system lists them.
// Entries without "=" are skipped.
EnvList current_environment();

// `base` with every entry of `overlay` applied in order: an entry replaces the value of an earlier
// one of the same name (keeping its place), else it is appended. Gives "NAME=value" texts.
std::vector<std::string> overlay_environment(const EnvList& base, const EnvList& overlay);

}  // namespace process
