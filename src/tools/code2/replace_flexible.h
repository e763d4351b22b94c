// Tolerant search-and-replace for editors whose model may misquote the text
// it wants to change: trailing or inner white space, indentation, escaped
// characters, surrounding blank lines, or a few inner lines of a long block.
//
// ReplaceFlexible asks nine replacers in a fixed order for candidate texts
// (the verbatim search first, then ever looser readings of it), takes the
// first candidate that occurs exactly once in the content (or, with
// replace_all, every occurrence of the first one that occurs) and re-indents
// the replacement to the indentation actually found. The fuzzy block
// replacers accept a block only when its shape is safe: same line count, and
// at most one inexact inner line, at least 85% similar, among three or more.
//
// Threads: pure functions over their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::tools::code2 {

using base::Result;

// content with search replaced by replacement. Fails with "no changes to
// apply: ...", "could not find oldString ..." (also for an empty search) or
// "found multiple matches for oldString ...".
Result<std::string> ReplaceFlexible(std::string_view content, std::string_view search,
                                    std::string_view replacement, bool replaceAll);

// ---- the parts, for tests

namespace flexible {

using Replacer = std::vector<std::string> (*)(std::string_view content, std::string_view search);

std::vector<std::string> SimpleReplacer(std::string_view content, std::string_view search);
std::vector<std::string> LineTrimmedReplacer(std::string_view content, std::string_view search);
std::vector<std::string> WhitespaceNormalizedReplacer(std::string_view content, std::string_view search);
std::vector<std::string> IndentationFlexibleReplacer(std::string_view content, std::string_view search);
std::vector<std::string> EscapeNormalizedReplacer(std::string_view content, std::string_view search);
std::vector<std::string> TrimmedBoundaryReplacer(std::string_view content, std::string_view search);
std::vector<std::string> BlockAnchorReplacer(std::string_view content, std::string_view search);
std::vector<std::string> ContextAwareReplacer(std::string_view content, std::string_view search);
std::vector<std::string> MultiOccurrenceReplacer(std::string_view content, std::string_view search);

// The replacers in the order ReplaceFlexible asks them.
const std::vector<Replacer>& Replacers();

// Runs of tab, line feed, form feed, carriage return and space as one space,
// then trimmed.
std::string normalizeLineWhitespace(std::string_view s);
// Backslash pairs (\n \r \t \" \' \$ \` \\ and backslash-newline) as the
// characters they stand for; any other backslash stays.
std::string unescapeReplacementSearch(std::string_view s);
// s without the smallest indent of its non-blank lines.
std::string removeCommonIndentation(std::string_view s);

// Edit distance counted in bytes.
size_t levenshtein(std::string_view a, std::string_view b);
// 1 - distance / longer length; 1 for two empty texts.
double trimmedLineSimilarity(std::string_view a, std::string_view b);

struct FuzzyMatchQuality {
  int exact = 0;
  int compared = 0;
  double minSimilarity = 1;
};
// Over the inner lines (trimmed; both empty skipped).
FuzzyMatchQuality evaluateFuzzyMatchQuality(const std::vector<std::string>& searchLines,
                                            const std::vector<std::string>& blockLines);
bool isStructurallySafeFuzzyMatch(const std::vector<std::string>& searchLines,
                                  const std::vector<std::string>& blockLines);

// The candidate plus the content's "\n" after it, when the search ended in
// one and the candidate lost it.
std::string maybeExtendMatchToTrailingNewline(std::string_view content, std::string_view candidate,
                                              std::string_view search, size_t pos);
// The replacement re-indented to fit matched where search's indentation was off.
std::string adjustLeadingWhitespaceForFuzzyMatch(std::string_view matched, std::string_view search,
                                                 std::string_view replacement);
std::string applyBaseIndentationShift(std::string_view matched, std::string_view search,
                                      std::string_view replacement);
// The shortest indent of the non-blank lines; the first line's indent when
// that is empty or no line is non-blank.
std::string minIndent(const std::vector<std::string>& lines);

}  // namespace flexible
}  // namespace vorlan::tools::code2
