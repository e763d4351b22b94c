// UTF-8 validation, repair and cutting at code-point boundaries.
//
// Many callers cut text to a byte budget; these helpers never leave half of a
// valid multi-byte sequence at the end, and repair invalid input the way Go's
// encoding/json does (each invalid byte becomes one U+FFFD). Validity follows
// Go's rules: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF. All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlan::base {

bool ValidUTF8(std::string_view s);

// s with every byte that does not start a valid sequence replaced by U+FFFD.
std::string SanitizeUTF8(std::string_view s);

// The largest index <= max_bytes that does not fall inside a valid multi-byte
// sequence (invalid bytes count as one-byte units and may be cut after).
size_t CutIndexUTF8(std::string_view s, size_t max_bytes);

// s cut to at most max_bytes bytes at a code-point boundary.
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);

// Decodes one rune at s[i]. Returns the rune and sets *size to the bytes it
// took; on invalid input returns kRuneError (U+FFFD) with *size 1 (0 at the end).
inline constexpr char32_t kRuneError = 0xFFFD;
char32_t DecodeRuneUTF8(std::string_view s, size_t i, size_t* size);

// Appends the UTF-8 encoding of r (U+FFFD for surrogates and out of range).
void AppendRuneUTF8(std::string& out, char32_t r);

}  // namespace vorlan::base
