#pragma once
// The result of every fallible call that reports its failure as a text for a log or the page.

#include <expected>
#include <string>

namespace base {

template <class T>
using Result = std::expected<T, std::string>;

}  // namespace base
