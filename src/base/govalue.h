// Decoded JSON written as Go's fmt writes the value encoding/json decodes
// into an empty interface with %v: objects as "map[k:v ...]" with keys
// sorted, arrays as "[a b]", strings bare, every number as a float64
// ("429", "1e+06", "0.5"), true/false, and null as "<nil>". Error texts that
// quote a peer's reply body this way read as the Go tools write them.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace vorlan::base {

std::string FormatGoValue(const Json& value);

// body decoded as a JSON object and written with FormatGoValue; "map[]"
// when it is not a readable object (as a failed decode leaves the map).
std::string FormatGoMapOfBody(std::string_view body);

}  // namespace vorlan::base
