// The line matcher and the per-worker file searcher of the native library.
//
// LineMatcher finds the first match at or after a position in a block of
// whole lines: RE2 in multi-line mode with newlines excluded, so that no match
// crosses a line, or a rare-byte memchr scan for literals. A regular
// expression whose matches must hold one of a few literals (literals.h) is
// scanned for them first and RE2 runs only on the lines that hold one; when
// the literals are the whole pattern, RE2 does not run. FileSearcher reads
// one file at a time in 64 KiB blocks (a block grows only to hold one long
// line), gives up on the file at the first block holding a NUL, and reports
// each matching line with its number and its bytes, terminator included.
//
// Threads: a LineMatcher is immutable and shared by all workers; each worker
// owns one FileSearcher and its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "ggrep/native/literals.h"

namespace re2 {
class RE2;
}

namespace vorlan::ggrep::native {

class LineMatcher {
 public:
  // Fails with "regex parse error: ..." for a pattern RE2 cannot compile.
  // prefilter false keeps RE2 alone on every regular expression (tests
  // compare the two).
  static base::Result<std::shared_ptr<const LineMatcher>> Build(std::string_view pattern,
                                                                bool literal,
                                                                bool prefilter = true);
  ~LineMatcher();

  // Where each literal of a prefiltered pattern was last found in one block;
  // owned by one searcher, reset for every new block.
  struct Cursor {
    std::vector<size_t> next;
    void Reset() { next.clear(); }
  };

  // An offset inside the line of the first match starting at or after from
  // in data[0, size) (the match's start, or the line's start when the line
  // was found through its literals), or npos. data[from] starts a line.
  // cursor carries what earlier calls on the same block found.
  size_t Find(const char* data, size_t size, size_t from, Cursor& cursor) const;

  // The literals a regular expression is scanned for first; empty when RE2
  // runs alone.
  std::vector<std::string> PrefilterLiterals() const;

  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  enum class Mode { kRegex, kLiteral, kCandidates, kLiteralSet };

  LineMatcher() = default;
  size_t NextLiteral(const char* data, size_t size, size_t from, Cursor& cursor) const;

  std::unique_ptr<re2::RE2> re_;
  Mode mode_ = Mode::kRegex;
  std::vector<Needle> needles_;  // kLiteral: the pattern; kCandidates, kLiteralSet: the set
  bool never_ = false;           // a literal that holds a newline can match no line
  bool empty_literal_ = false;
};

class FileSearcher {
 public:
  static constexpr size_t kBlock = 64 * 1024;

  // Called for each matching line; false stops the file.
  using Sink = std::function<bool(uint64_t line_number, std::string_view line)>;

  // Searches the file open at fd (not closed here). Fails only when reading
  // fails; a NUL ends the search quietly.
  base::Result<void> Search(int fd, const LineMatcher& matcher, const Sink& sink);

 private:
  std::vector<char> buf_ = std::vector<char>(kBlock);
  LineMatcher::Cursor cursor_;
};

}  // namespace vorlan::ggrep::native
