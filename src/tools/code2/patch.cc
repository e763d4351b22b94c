/*
 * Turns patch text into a list of file hunks without touching any file. Line breaks are folded to
 * "\n", the text is trimmed and split, and the first and last lines must be the patch markers. A
 * parser then walks the lines between them with a single index that its helpers advance. The first
 * malformed hunk fails the whole patch, so a caller never gets a partial list.
 */
#include "tools/code2/patch.h"

#include <fmt/format.h>

#include "base/gostr.h"
#include "tools/error_text.h"

namespace vorlan::tools::code2 {
namespace {

constexpr std::string_view kBeginPatch = "*** Begin Patch";
constexpr std::string_view kEndPatch = "*** End Patch";
constexpr std::string_view kAddFile = "*** Add File:";
constexpr std::string_view kDeleteFile = "*** Delete File:";
constexpr std::string_view kUpdateFile = "*** Update File:";
constexpr std::string_view kMoveTo = "*** Move to:";
constexpr std::string_view kEndOfFile = "*** End of File";

// substr clamps the length, so a line shorter than the prefix compares unequal instead of reading
// past its end.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The text after the line's first colon, trimmed.
std::string afterColon(std::string_view line) {
  const size_t colon = line.find(':');
  // Only the first colon splits, and that one belongs to the header: "*** Add File: a:b" gives
  // "a:b".
  return base::TrimSpace(colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1));
}

// The text after the line's first colon as written: the one blank after
// the colon and a carriage return at the end are the format's, not the
// name's.
std::string afterColonAsWritten(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return "";
  std::string_view rest = line.substr(colon + 1);
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  if (rest.ends_with('\r')) rest.remove_suffix(1);
  return std::string(rest);
}

// A line that ends an update's chunks: another operation or the patch's end.
bool endsUpdate(const std::string& trimmed) {
  return startsWith(trimmed, kAddFile) || startsWith(trimmed, kDeleteFile) ||
         startsWith(trimmed, kUpdateFile) || trimmed == kEndPatch;
}

// Each helper takes the index by reference and leaves it on the first line it did not consume, so
// parse can look at that line as a possible next header.
class Parser {
 public:
  // lines_[end_] is the "*** End Patch" line.
  Parser(std::vector<std::string> lines, size_t end) : lines_(std::move(lines)), end_(end) {}

  Result<std::vector<PatchHunk>> parse() {
    std::vector<PatchHunk> hunks;
    size_t i = 1;
    while (i < end_) {
      const std::string trimmed = base::TrimSpace(lines_[i]);
      PatchHunk hunk;
      if (startsWith(trimmed, kAddFile)) {
        hunk.Type = "add";
        hunk.Path = afterColon(trimmed);
        ++i;
        auto contents = parseAddFileContent(i);
        if (!contents) return std::unexpected(contents.error());
        hunk.Contents = std::move(*contents);
      } else if (startsWith(trimmed, kDeleteFile)) {
        hunk.Type = "delete";
        hunk.Path = afterColon(trimmed);
        hunk.WrittenPath = afterColonAsWritten(lines_[i]);
        // Kept only when it differs from the trimmed name. "*** Delete File: a.txt" followed by
        // two blanks before the break gives Path "a.txt" and a WrittenPath that still ends in
        // those blanks.
        if (hunk.WrittenPath == hunk.Path) hunk.WrittenPath.clear();
        ++i;
      } else if (startsWith(trimmed, kUpdateFile)) {
        hunk.Type = "update";
        hunk.Path = afterColon(trimmed);
        hunk.WrittenPath = afterColonAsWritten(lines_[i]);
        if (hunk.WrittenPath == hunk.Path) hunk.WrittenPath.clear();
        ++i;
        // The move line is recognised only directly after the update header.
        if (i < end_) {
          const std::string next = base::TrimSpace(lines_[i]);
          if (startsWith(next, kMoveTo)) {
            hunk.MovePath = afterColon(next);
            ++i;
          }
        }
        auto chunks = parseUpdateFileChunks(i);
        if (!chunks) return std::unexpected(chunks.error());
        // An update needs at least one chunk even when it also moves the file. A bare "@@" line
        // counts as one.
        if (chunks->empty()) return base::Fail("Update file hunk for path '{}' is empty", QuoteArg(hunk.Path));
        hunk.Chunks = std::move(*chunks);
      } else {
        ++i;  // not a header: skipped
        continue;
      }
      hunks.push_back(std::move(hunk));
    }
    return hunks;
  }

 private:
  Result<std::string> parseAddFileContent(size_t& i) {
    std::string contents;
    bool any = false;
    for (; i < end_; ++i) {
      const std::string& line = lines_[i];
      // Added text that itself starts with "***" does not end the hunk, because its line begins
      // with "+".
      if (startsWith(base::TrimSpace(line), "***")) break;
      if (!line.empty() && line[0] == '+') {
        // Drops the "+" and ends each line with a break, so "+a" and "+" give "a\n\n", and the
        // contents always end in "\n".
        contents.append(line, 1, std::string::npos);
        contents.push_back('\n');
        any = true;
      }
    }
    // A lone "+" is enough and gives a file holding one empty line.
    if (!any) return base::Fail("Invalid patch: add file hunk must include at least one + line");
    return contents;
  }

  Result<std::vector<UpdateFileChunk>> parseUpdateFileChunks(size_t& i) {
    std::vector<UpdateFileChunk> chunks;
    while (i < end_) {
      const std::string& line = lines_[i];
      const std::string trimmed = base::TrimSpace(line);
      // Blank lines get here only before the first chunk or after an end-of-file marker; elsewhere
      // parseChunkLines takes them as context.
      if (trimmed.empty()) {
        ++i;
        continue;
      }
      if (endsUpdate(trimmed)) break;
      UpdateFileChunk chunk;
      if (startsWith(line, "@@")) {
        chunk.ChangeContext = base::TrimSpace(std::string_view(line).substr(2));
        ++i;
      } else if (!chunks.empty()) {
        // The first chunk may start without "@@", but later ones may not. The index counts from 0
        // and the message from 1.
        return base::Fail("Invalid patch hunk on line {}: expected @@", i + 1);
      }
      // Every pass either consumes at least one line or fails, which is what makes the loop end.
      if (auto err = parseChunkLines(i, chunk); !err) return std::unexpected(err.error());
      chunks.push_back(std::move(chunk));
    }
    return chunks;
  }

  // Fills both sides of the chunk: context lines go to OldLines and NewLines, "-" lines to the old
  // side and "+" lines to the new one. Their order within each side is the patch's order.
  Result<void> parseChunkLines(size_t& i, UpdateFileChunk& chunk) {
    for (; i < end_; ++i) {
      const std::string& line = lines_[i];
      const std::string trimmed = base::TrimSpace(line);
      if (trimmed == kEndOfFile) {
        chunk.IsEndOfFile = true;
        ++i;
        return base::Ok();
      }
      // Returns without advancing, so the caller sees this line again. "@@" is tested on the
      // untrimmed line, so " @@" remains a context line.
      if (startsWith(line, "@@") || endsUpdate(trimmed)) return base::Ok();
      // An empty line stands for empty context, the same as a line holding one blank, so editors
      // that strip trailing blanks do no harm.
      if (line.empty()) {
        chunk.OldLines.emplace_back();
        chunk.NewLines.emplace_back();
        continue;
      }
      const std::string rest = line.substr(1);
      switch (line[0]) {
        case ' ':
          chunk.OldLines.push_back(rest);
          chunk.NewLines.push_back(rest);
          continue;
        case '+':
          chunk.NewLines.push_back(rest);
          continue;
        case '-':
          chunk.OldLines.push_back(rest);
          continue;
        default:
          break;
      }
      if (!chunk.OldLines.empty() || !chunk.NewLines.empty()) return base::Ok();
      return base::Fail("Invalid patch hunk on line {}: unexpected line {}", i + 1, QuoteArg(base::GoQuote(line)));
    }
    return base::Ok();
  }

  std::vector<std::string> lines_;
  size_t end_;
};

std::string foldLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      // Skips the "\n" of a pair so it counts as one break: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

// The result always has at least one element: "" gives one empty line, and "a\n" gives "a" and "".
// ParsePatch relies on this when it calls front().
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (true) {
    const size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(from));
      return lines;
    }
    lines.emplace_back(text.substr(from, nl - from));
    from = nl + 1;
  }
}

Result<std::vector<PatchHunk>> ParsePatch(std::string_view text) {
  // Trimming comes before the split, so blank lines around the patch cannot hide its markers. Line
  // numbers in errors therefore count from the begin marker.
  std::vector<std::string> lines = splitLines(base::TrimSpace(foldLineBreaks(text)));
  if (base::TrimSpace(lines.front()) != kBeginPatch) {
    return base::Fail("The first line of the patch must be '*** Begin Patch'");
  }
  if (lines.size() < 2 || base::TrimSpace(lines.back()) != kEndPatch) {
    return base::Fail("The last line of the patch must be '*** End Patch'");
  }
  // Taken before the call, because the order in which arguments are evaluated is not fixed and
  // lines may already have been moved from.
  const size_t end = lines.size() - 1;
  return Parser(std::move(lines), end).parse();
}

// Lists the paths in patch order, a move's target right after its source, with duplicates kept.
// Blank names are left out here because the parser does not refuse them.
Result<std::vector<std::string>> PatchPaths(std::string_view text) {
  auto hunks = ParsePatch(text);
  if (!hunks) return std::unexpected(hunks.error());
  std::vector<std::string> paths;
  for (const auto& hunk : *hunks) {
    if (!base::TrimSpace(hunk.Path).empty()) paths.push_back(hunk.Path);
    if (!base::TrimSpace(hunk.MovePath).empty()) paths.push_back(hunk.MovePath);
  }
  return paths;
}

}  // namespace vorlan::tools::code2
