// Unicode case and classes as Go's strings and unicode packages see them,
// through utf8proc.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::base {

// strings.ToLower: each code point by its simple lower-case mapping (ASCII
// text takes a fast path); invalid UTF-8 becomes U+FFFD.
std::string ToLowerRunes(std::string_view s);
// unicode.IsLetter(r) || unicode.IsDigit(r): categories L* and Nd.
bool IsLetterOrDigitRune(char32_t r);

}  // namespace vorlan::base
