/*
 * Places a search text in a file's content by ever looser matching: as given, trimmed, then by its
 * leading lines. findUniqueOccurrence judges each attempt, so a text found again after its first
 * hit anchors no result, and growingPrefixes supplies the candidates for the last stage.
 */
#include "base/gostr.h"
#include "tools/code/code.h"

namespace vorlan::tools::code {

Occurrence findUniqueOccurrence(std::string_view content, std::string_view needle) {
  if (needle.empty()) return {};
  size_t start = content.find(needle);
  if (start == std::string_view::npos) return {};
  size_t end = start + needle.size();
  return {start, end, content.find(needle, end) == std::string_view::npos};
}

std::vector<std::string> growingPrefixes(std::string_view text) {
  std::vector<std::string> out;
  size_t line_end = 0;
  for (;;) {
    line_end = text.find('\n', line_end);
    if (line_end == std::string_view::npos) {
      out.push_back(base::TrimSpace(text));
      return out;
    }
    out.push_back(base::TrimSpace(text.substr(0, line_end)));
    // Steps past the break just used; without it find would return the same one forever.
    ++line_end;
  }
}

std::optional<MatchResult> FindOldCode(std::string_view content, std::string_view needle) {
  if (needle.empty()) return std::nullopt;
  if (auto o = findUniqueOccurrence(content, needle); o.unique) {
    return MatchResult{o.start, o.end, "exact"};
  }
  const std::string trimmed = base::TrimSpace(needle);
  if (trimmed != needle) {
    if (auto o = findUniqueOccurrence(content, trimmed); o.unique) {
      return MatchResult{o.start, o.end, "trimmed"};
    }
  }

  const size_t last_break = trimmed.rfind('\n');
  const std::string last_line = base::TrimSpace(
      last_break == std::string::npos ? std::string_view(trimmed)
                                      : std::string_view(trimmed).substr(last_break + 1));
  // Shortest prefix first. The last one is trimmed itself, which has already failed as not unique,
  // so a one-line search text falls through to nullopt.
  for (const std::string& prefix : growingPrefixes(trimmed)) {
    Occurrence o = findUniqueOccurrence(content, prefix);
    if (!o.unique) continue;
    MatchResult m{o.start, o.end, "prefix"};
    if (last_line.empty()) return m;
    // The end of the stretch is the occurrence of the last line that makes
    // the stretch closest in length to the search text; hits may overlap.
    std::optional<size_t> best_end;
    size_t best_gap = 0;
    for (size_t at = content.find(last_line, o.end); at != std::string_view::npos;
         at = content.find(last_line, at + 1)) {
      size_t end = at + last_line.size();
      size_t length = end - o.start;
      // The lengths are unsigned, so the smaller is taken from the larger.
      size_t gap = length > trimmed.size() ? length - trimmed.size() : trimmed.size() - length;
      if (!best_end || gap < best_gap) {
        best_end = end;
        best_gap = gap;
      } else if (length > trimmed.size()) {
        break;  // later hits only grow the stretch further
      }
    }
    // With no last line after the prefix, the stretch stays the prefix alone.
    if (best_end) m.End = *best_end;
    return m;
  }
  return std::nullopt;
}

}  // namespace vorlan::tools::code
