// The patch text the model writes for "apply_patch", and the application of
// one file's update chunks to that file's text.
//
// A patch sits between "*** Begin Patch" and "*** End Patch" and holds file
// operations: "*** Add File: <path>" with "+" lines, "*** Delete File: <path>",
// and "*** Update File: <path>" (optionally "*** Move to: <path>") with chunks
// of " ", "-" and "+" lines, each chunk opened by "@@" (optionally followed by
// a context line to look for first; the first chunk may omit it) and closed by
// "*** End of File" when it must apply at the end of the file. The parser is
// more lenient than the grammar the model is given: carriage returns, blank
// lines and a missing space after a header's colon are accepted.
//
// DeriveNewContentsFromString places each chunk after the previous one (exact
// lines first, then ignoring trailing white space) and applies them all at
// once. A chunk that is already in the file is skipped instead of being
// applied twice, so re-running a patch that added or changed lines is
// harmless; a chunk that removes lines that are already gone fails.
//
// Threads: pure functions over their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::tools::code2 {

using base::Result;

struct UpdateFileChunk {
  std::vector<std::string> OldLines;  // context and removed lines, in order
  std::vector<std::string> NewLines;  // context and added lines, in order
  std::string ChangeContext;          // after "@@", trimmed; empty when none
  bool IsEndOfFile = false;

  bool operator==(const UpdateFileChunk&) const = default;
};

struct PatchHunk {
  std::string Type;      // "add", "delete" or "update"
  std::string Path;      // as written in the header, trimmed
  std::string MovePath;  // update only; empty when the file stays
  std::string Contents;  // add only: the new file's text
  std::vector<UpdateFileChunk> Chunks;  // update only
  // Update and delete: the header's name untrimmed (after the one blank
  // that follows the colon) when it differs from Path; the file meant when
  // it exists.
  std::string WrittenPath;

  bool operator==(const PatchHunk&) const = default;
};

// The operations in patch order; a patch without any parses to an empty list.
Result<std::vector<PatchHunk>> ParsePatch(std::string_view text);

// Every hunk's path and then its move path, blanks left out; the paths a
// patch touches, for asking the user before it reaches outside the workspace.
Result<std::vector<std::string>> PatchPaths(std::string_view text);

// content ("\n" breaks) with chunks applied; ends with a line break unless
// it is empty. Errors name the text "<string>".
Result<std::string> DeriveNewContentsFromString(std::string_view content,
                                                const std::vector<UpdateFileChunk>& chunks);

// ---- the steps of DeriveNewContentsFromString, for the patch tool and tests

struct DerivedContents {
  std::string text;
  size_t applied = 0;  // changes made; 0 when every chunk was already applied
};
Result<DerivedContents> deriveNewContents(std::string_view content, const std::vector<UpdateFileChunk>& chunks);

// The pieces of text between "\n" breaks; always at least one.
std::vector<std::string> splitLines(std::string_view text);

// One planned change: length lines at start become newLines.
struct replacement {
  size_t start = 0;
  size_t length = 0;
  std::vector<std::string> newLines;

  bool operator==(const replacement&) const = default;
};

// The changes of chunks against lines, ordered by start (chunk order on a tie).
// name goes into the error texts.
Result<std::vector<replacement>> computeReplacements(const std::vector<std::string>& lines,
                                                     const std::vector<UpdateFileChunk>& chunks,
                                                     std::string_view name);

// The first index at or after start where pattern matches lines: exactly,
// else ignoring trailing spaces, tabs and carriage returns. With eof the
// position that ends at the last line is tried first. An empty pattern is
// never found.
std::optional<size_t> seekSequence(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& pattern, size_t start, bool eof);

}  // namespace vorlan::tools::code2
