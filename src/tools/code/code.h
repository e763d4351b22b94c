// What remains of the old "code_edit" tool: its definition, which no tool
// set offers but which other packages still name as an edit tool, and the
// text helpers the live edit tools share.
//
//  - Line endings: detectLineEnding names a text's dominant break ("\r\n"
//    only when CRLF breaks outnumber bare LF breaks), and the two normalisers
//    rewrite a model's text to a file's break before it is searched for or
//    written, so a file keeps its endings byte for byte.
//  - FindOldCode places a failed edit's search text in the file (exact, then
//    trimmed, then by its shortest uniquely occurring leading lines) so the
//    model is shown the right stretch of the file.
//
// Threads: pure functions over their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"

namespace vorlan::tools::code {

// A located stretch of text: bytes [Start, End).
struct MatchResult {
  size_t Start = 0;
  size_t End = 0;
  std::string MatchType;  // "exact", "trimmed" or "prefix"

  bool operator==(const MatchResult&) const = default;
};

// The "code_edit" function tool (strict).
ToolDefinition CodeEditDefinition();

// "\r\n" when "\r\n" breaks outnumber "\n" breaks not preceded by "\r";
// otherwise (a tie, or no break at all) "\n". A lone "\r" is no break here.
std::string detectLineEnding(std::string_view text);

// "\r\n", then "\n\r", then a lone "\r", each turned into "\n".
std::string normalizeNewlinesToLF(std::string_view text);

// normalizeNewlinesToLF, then every "\n" into ending when ending is "\r\n".
std::string normalizeNewlinesToLineEnding(std::string_view text, std::string_view ending);

// Where needle sits in content, or nothing when it cannot be placed.
std::optional<MatchResult> FindOldCode(std::string_view content, std::string_view needle);

struct Occurrence {
  size_t start = 0;
  size_t end = 0;
  bool unique = false;
};
// The first occurrence of needle, unique when needle does not occur again
// after its end (an overlapping second occurrence is not seen). An empty
// needle never occurs.
Occurrence findUniqueOccurrence(std::string_view content, std::string_view needle);

// For k = 1 .. number of lines: the first k lines of text joined with "\n",
// then trimmed of surrounding white space.
std::vector<std::string> growingPrefixes(std::string_view text);

}  // namespace vorlan::tools::code
