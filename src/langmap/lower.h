// Private to the package: Go's strings.ToLower (each code point by its simple
// lower-case mapping; invalid UTF-8 becomes U+FFFD).
#pragma once

#include <string>
#include <string_view>

namespace vorlan::langmap::internal {

std::string LowerText(std::string_view s);

}  // namespace vorlan::langmap::internal
