// Random identifiers.
#pragma once

#include <string>

#include "base/error.h"

namespace vorlan::base {

// A random version-4 UUID, 36 lower-case characters with hyphens
// ("1b4e28ba-2fa1-41d2-883f-0016d3cca427"), from base/random.h's source;
// its error when the source fails.
Result<std::string> NewUUIDv4();

}  // namespace vorlan::base
