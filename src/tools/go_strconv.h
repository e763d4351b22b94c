// Private to src/tools: the number parsers and case mapping of Go's strconv
// and strings packages that the argument decoder's conversions and error
// texts follow (the rest of Go's text rules are in base/gostr.h). Number
// grammar and error wording are Go's byte for byte; case mapping uses the C
// library's C.UTF-8 tables, which may differ from Go's in rare code points.
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::tools::go_strconv {

// strings.ToLower: ASCII fast path, else per code point; invalid UTF-8
// becomes U+FFFD as Go's strings.Map does.
std::string ToLower(std::string_view s);

// strconv.ParseInt(s, 10, 64), ParseUint(s, 10, 64) and ParseFloat(s, 64),
// failing with Go's texts, e.g.
//   strconv.ParseInt: parsing "4.2": invalid syntax
//   strconv.ParseUint: parsing "18446744073709551616": value out of range
base::Result<int64_t> ParseInt(std::string_view s);
base::Result<uint64_t> ParseUint(std::string_view s);
base::Result<double> ParseFloat(std::string_view s);

}  // namespace vorlan::tools::go_strconv
