#pragma once
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace services {
// Ordered: several results and events have a specified key order.
using Json = nlohmann::ordered_json;
template <class T> using Result = std::expected<T, std::string>;
}  // namespace services
