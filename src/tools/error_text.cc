/*
 * Builds the bounded error texts: every cut goes through CutWithLength, which both the argument
 * and the whole-error limits share, and the two refusal texts quote their path through QuoteArg.
 */
#include "tools/error_text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace vorlan::tools {
namespace {

std::string CutWithLength(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The bound covers only the kept prefix, so the result can be longer than max_bytes by the
  // suffix. The length named is that of the whole text.
  return fmt::format("{}... ({} bytes)", base::TruncateUTF8(text, max_bytes), text.size());
}

}  // namespace

std::string QuoteArg(std::string_view text) { return CutWithLength(text, kMaxQuotedArgBytes); }

std::string CapErrorText(std::string_view text) { return CutWithLength(text, kMaxToolErrorBytes); }

base::Error CapToolError(const base::Error& err) {
  const std::string message = err.Message();
  if (message.size() <= kMaxToolErrorBytes) return err;
  // Wrapping err rather than its text alone keeps the cause chain for Is.
  return base::Error::Wrapped(CutWithLength(message, kMaxToolErrorBytes), err);
}

std::string ReadRequiredText(const std::string& display) {
  return fmt::format(
      "read {} with read_file before editing it. Re-read the latest contents, then retry with a "
      "tighter exact context match. Do not use empty oldString or a whole-file overwrite as a "
      "workaround.",
      QuoteArg(display));
}

std::string StaleFileText(const std::string& display) {
  return fmt::format(
      "the file has changed since you last read {}. Re-read it with read_file, then retry with "
      "tighter exact context from the latest contents. Do not overwrite the whole file to force "
      "the change through.",
      QuoteArg(display));
}

}  // namespace vorlan::tools
