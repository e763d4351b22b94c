#include <algorithm>
#include <string_view>

#include "tools/code2/patch.h"
#include "tools/error_text.h"

namespace vorlan::tools::code2 {
namespace {

std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

template <typename Eq>
bool matchesAt(const std::vector<std::string>& lines, const std::vector<std::string>& pattern, size_t at,
               Eq eq) {
  for (size_t m = 0; m < pattern.size(); ++m) {
    if (!eq(lines[at + m], pattern[m])) return false;
  }
  return true;
}

template <typename Eq>
std::optional<size_t> tryMatch(const std::vector<std::string>& lines, const std::vector<std::string>& pattern,
                               size_t start, bool eof, Eq eq) {
  const size_t last = lines.size() - pattern.size();
  if (eof && last >= start && matchesAt(lines, pattern, last, eq)) return last;
  for (size_t i = start; i <= last; ++i) {
    if (matchesAt(lines, pattern, i, eq)) return i;
  }
  return std::nullopt;
}

bool sameLine(const std::string& a, const std::string& b) { return a == b; }
bool sameLineLoose(const std::string& a, const std::string& b) { return trimEnd(a) == trimEnd(b); }

// True when the file holds block at p, compared as the second seek pass does.
bool holdsAt(const std::vector<std::string>& lines, const std::vector<std::string>& block, size_t p) {
  return p + block.size() <= lines.size() && matchesAt(lines, block, p, sameLineLoose);
}

bool beginsWith(const std::vector<std::string>& block, const std::vector<std::string>& prefix) {
  return block.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), block.begin());
}

bool addsALine(const std::vector<std::string>& old_lines, const std::vector<std::string>& new_lines) {
  for (const auto& line : new_lines) {
    if (std::find(old_lines.begin(), old_lines.end(), line) == old_lines.end()) return true;
  }
  return false;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

std::optional<size_t> seekSequence(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& pattern, size_t start, bool eof) {
  if (pattern.empty() || pattern.size() > lines.size()) return std::nullopt;
  if (auto p = tryMatch(lines, pattern, start, eof, sameLine)) return p;
  return tryMatch(lines, pattern, start, eof, sameLineLoose);
}

Result<std::vector<replacement>> computeReplacements(const std::vector<std::string>& lines,
                                                     const std::vector<UpdateFileChunk>& chunks,
                                                     std::string_view name) {
  std::vector<replacement> planned;
  size_t cursor = 0;
  // Whether the cursor stands after a line some chunk matched.
  bool anchored = false;
  for (const auto& chunk : chunks) {
    if (!chunk.ChangeContext.empty()) {
      auto p = seekSequence(lines, {chunk.ChangeContext}, cursor, false);
      if (!p) return base::Fail("Failed to find context '{}' in {}", QuoteArg(chunk.ChangeContext), name);
      cursor = *p + 1;
      anchored = true;
    }

    if (chunk.OldLines.empty()) {
      // Right after the last line matched; with nothing matched, or marked
      // for the end of the file, after the file's last line (a trailing
      // blank line included: every line stays).
      const bool at_end = !anchored || chunk.IsEndOfFile;
      planned.push_back({at_end ? lines.size() : cursor, 0, chunk.NewLines});
      continue;
    }

    std::vector<std::string> old_lines = chunk.OldLines;
    std::vector<std::string> new_lines = chunk.NewLines;
    auto found = seekSequence(lines, old_lines, cursor, chunk.IsEndOfFile);
    if (!found && old_lines.back().empty()) {
      // A trailing blank context line the file does not have.
      old_lines.pop_back();
      if (!new_lines.empty() && new_lines.back().empty()) new_lines.pop_back();
      found = seekSequence(lines, old_lines, cursor, chunk.IsEndOfFile);
    }

    if (!found) {
      // Already applied only when the chunk brings a line of its own and its
      // whole result is there; a lone "}" or blank line proves nothing, and
      // a removal whose lines are gone is a failure, not a success.
      if (!new_lines.empty() && addsALine(old_lines, new_lines)) {
        if (auto at = seekSequence(lines, new_lines, cursor, chunk.IsEndOfFile)) {
          cursor = *at + new_lines.size();
          anchored = true;
          continue;
        }
      }
      return base::Fail("Failed to find expected lines in {}:\n{}", name, joinLines(chunk.OldLines));
    }

    // An insertion after context still finds its context once applied; the
    // inserted lines right after it mean it was.
    anchored = true;
    if (beginsWith(new_lines, old_lines) && holdsAt(lines, new_lines, *found)) {
      cursor = *found + new_lines.size();
      continue;
    }

    planned.push_back({*found, old_lines.size(), std::move(new_lines)});
    cursor = *found + old_lines.size();
  }
  std::stable_sort(planned.begin(), planned.end(),
                   [](const replacement& a, const replacement& b) { return a.start < b.start; });
  return planned;
}

Result<std::string> DeriveNewContentsFromString(std::string_view content,
                                                const std::vector<UpdateFileChunk>& chunks) {
  auto derived = deriveNewContents(content, chunks);
  if (!derived) return std::unexpected(derived.error());
  return std::move(derived->text);
}

Result<DerivedContents> deriveNewContents(std::string_view content, const std::vector<UpdateFileChunk>& chunks) {
  std::vector<std::string> lines = splitLines(content);
  if (lines.back().empty()) lines.pop_back();

  auto planned = computeReplacements(lines, chunks, "<string>");
  if (!planned) return std::unexpected(planned.error());

  for (auto it = planned->rbegin(); it != planned->rend(); ++it) {
    // Replacements never overlap in practice; the clamps keep a pure
    // addition planned at the end next to a later change within bounds.
    const size_t start = std::min(it->start, lines.size());
    const size_t length = std::min(it->length, lines.size() - start);
    lines.erase(lines.begin() + start, lines.begin() + start + length);
    lines.insert(lines.begin() + start, it->newLines.begin(), it->newLines.end());
  }

  // Every line ends with a break, a blank last line too; no lines is no text.
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text.push_back('\n');
  }
  return DerivedContents{std::move(text), planned->size()};
}

}  // namespace vorlan::tools::code2
