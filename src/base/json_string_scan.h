// A fast reader for the JSON string literals that need no judgement: the
// plain form of most strings on the wire. Readers of one hot message shape
// (a streaming delta, a build log line) take such a literal straight from
// the frame and leave anything else to ParseJSON.
//
// Threads: pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlan::base {

// Reads the string literal whose opening quote is at text[pos], when it is
// in the plain form: the two-character escapes only (no \u), no control
// byte, valid UTF-8. Then appends its value to out (when given), moves pos
// past the closing quote and returns true. Anything else returns false,
// with pos and out in no particular state: only ParseJSON may judge it,
// and for every literal read here it gives the same value.
bool ScanPlainJSONString(std::string_view text, size_t& pos, std::string* out);

}  // namespace vorlan::base
