// Splitting one fuzz input into the parts a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorlan::fuzz {

// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first NUL byte, and the rest after it (empty when the
// input has no NUL), so one input can carry, say, a patch and the file it
// applies to.
struct Parts {
  std::string_view first, rest;
};
inline Parts SplitAtNul(std::string_view text) {
  const size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return {text, {}};
  return {text.substr(0, nul), text.substr(nul + 1)};
}

}  // namespace vorlan::fuzz
