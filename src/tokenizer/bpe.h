// The byte-pair encoder behind o200k_base and p50k_base.
//
// Text is first repaired (invalid UTF-8 becomes U+FFFD per maximal subpart,
// as a browser's TextDecoder reads it), then cut into pieces by the
// encoding's own split pattern (PCRE2 with Unicode properties and JIT), and
// each piece that is not itself a token is merged pair by pair, lowest rank
// first. Special-token markers are ordinary text here.
//
// An encoder is immutable once loaded and safe to use from any number of
// threads at once without a lock; per-thread scratch space (PCRE2 match data
// and JIT stack, merge buffers) lives in thread-local storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::tokenizer {

// The encoding built into the library under this name ("o200k_base",
// "p50k_base"), loaded on first use and shared afterwards.
base::Result<std::shared_ptr<const Encoding>> LoadBuiltinEncoding(std::string_view name);

// Invalid UTF-8 replaced by U+FFFD, one per maximal subpart of an
// ill-formed sequence (the WHATWG decoder's rule). Valid text comes back as is.
std::string RepairUTF8(std::string_view s);
bool IsValidUTF8(std::string_view s);

}  // namespace vorlan::tokenizer
