// Private to the package: the Unicode case and class rules of session ids.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::context::internal {

// Lower-cased and trimmed; letters (L*) and decimal digits (Nd) kept, every
// run of other runes one "_" (none at the start), "_" trimmed from both ends.
std::string SanitizeSessionComponent(std::string_view name);

}  // namespace vorlan::context::internal
