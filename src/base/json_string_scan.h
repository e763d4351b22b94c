// Reading JSON text without building a value: a fast reader for the string
// literals that need no judgement (the plain form of most strings on the
// wire), and a skipper that finds where a value ends. Readers of one hot
// message shape (a streaming delta, a build log line) take such a literal
// straight from the frame and leave anything else to ParseJSON; readers that
// keep a member's exact bytes (raw values sent back as received) find its
// span with the skipper.
//
// Threads: pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vorlan::base {

// Reads the string literal whose opening quote is at text[pos], when it is
// in the plain form: the two-character escapes only (no \u), no control
// byte, valid UTF-8. Then appends its value to out (when given), moves pos
// past the closing quote and returns true. Anything else returns false,
// with pos and out in no particular state: only ParseJSON may judge it,
// and for every literal read here it gives the same value.
bool ScanPlainJSONString(std::string_view text, size_t& pos, std::string* out);

// The first position at or after pos that is not JSON white space.
size_t SkipJSONSpace(std::string_view text, size_t pos);

// Moves pos past the one JSON value that starts at text[pos] (no white space
// before it), checking its grammar on the way, and returns true. A value
// that is malformed, cut short, or nests more than max_depth arrays and
// objects (the value itself counting) returns false, with pos in no
// particular state. Bytes of 0x80 and above inside strings pass unchecked,
// as ParseJSON repairs them, so every text ParseJSON reads is skipped.
// Iterative: outside data cannot deepen the stack.
bool SkipJSONValue(std::string_view text, size_t& pos, int max_depth = kMaxJSONDepth);

}  // namespace vorlan::base
