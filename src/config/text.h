// Text helpers shared by this folder's files (private to the package).
#pragma once

#include <string>
#include <string_view>

#include "base/gostr.h"

namespace vorlan::config {

// ASCII lower case: every name compared here (models, methods, transports)
// is ASCII.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

inline std::string TrimLower(std::string_view s) { return ToLower(base::TrimSpace(s)); }

inline bool IsBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace vorlan::config
