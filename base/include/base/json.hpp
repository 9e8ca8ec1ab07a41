#pragma once
// The JSON value of the app's commands, events and records.

#include <nlohmann/json.hpp>

namespace base {

// Ordered: several results and events have a specified key order.
using Json = nlohmann::ordered_json;

}  // namespace base
