#include "tools/error_text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace vorlan::tools {
namespace {

std::string CutWithLength(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  return fmt::format("{}... ({} bytes)", base::TruncateUTF8(text, max_bytes), text.size());
}

}  // namespace

std::string QuoteArg(std::string_view text) { return CutWithLength(text, kMaxQuotedArgBytes); }

std::string CapErrorText(std::string_view text) { return CutWithLength(text, kMaxToolErrorBytes); }

base::Error CapToolError(const base::Error& err) {
  const std::string message = err.Message();
  if (message.size() <= kMaxToolErrorBytes) return err;
  return base::Error::Wrapped(CutWithLength(message, kMaxToolErrorBytes), err);
}

}  // namespace vorlan::tools
