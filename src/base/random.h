// Random bytes, tokens and identifiers: the one way to the cryptographic
// random source (OpenSSL's RAND_bytes).
//
// A failed source is an error, never weaker bytes: each function fails with
// "random source failed: <reason>". A caller that has no way to report one
// and must not go on with a guessable value ends the process (MustRandom).
//
// Threads: safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::base {

// Fills out[0, n) with random bytes.
Result<void> RandomFill(unsigned char* out, size_t n);

// n random bytes.
Result<std::string> RandomBytes(size_t n);

// n random lower-case hex digits (an odd n drops the last digit of a byte).
Result<std::string> RandomHex(size_t n);

// n characters drawn from alphabet (2 to 256 distinct bytes), each with the
// same chance: a byte beyond the largest multiple of the alphabet's size is
// drawn again rather than folded onto the first characters.
Result<std::string> RandomToken(size_t n, std::string_view alphabet);

// The digits and lower-case letters, the alphabet of most short ids.
inline constexpr std::string_view kBase36 = "0123456789abcdefghijklmnopqrstuvwxyz";

// The value, or the process ends with the error on stderr: for callers with
// no error to return (a constructor, an id handed to a callback).
std::string MustRandom(Result<std::string> value);

}  // namespace vorlan::base
