#include "base/base64.h"
#include "base/gostr.h"
#include "tools/browseruse/browseruse.h"

namespace vorlan::tools::browseruse {
namespace {

constexpr std::string_view kScreenshotWrapping = "\"'[]{},";
constexpr size_t kMinScreenshotBytes = 101;

std::string_view trimWrapping(std::string_view s) {
  const size_t first = s.find_first_not_of(kScreenshotWrapping);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kScreenshotWrapping);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string extractScreenshotFromOutput(std::string_view output) {
  for (std::string_view field : base::Fields(output)) {
    // Fields leaves no white space at either end of a piece.
    std::string_view piece = trimWrapping(field);
    if (piece.size() < kMinScreenshotBytes) continue;
    // Fields leaves no line break inside a piece either, so a piece that
    // decodes is made of the alphabet and its padding only.
    if (base::DecodeBase64(piece)) return std::string(piece);
  }
  return {};
}

}  // namespace vorlan::tools::browseruse
