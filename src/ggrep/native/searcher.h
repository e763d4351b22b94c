// The line matcher and the per-worker file searcher of the native library.
//
// LineMatcher finds the first match at or after a position in a block of
// whole lines: RE2 in multi-line mode with newlines excluded, so that no match
// crosses a line, or a rare-byte memchr scan for literals. FileSearcher reads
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

namespace re2 {
class RE2;
}

namespace vorlan::ggrep::native {

class LineMatcher {
 public:
  // Fails with "regex parse error: ..." for a pattern RE2 cannot compile.
  static base::Result<std::shared_ptr<const LineMatcher>> Build(std::string_view pattern,
                                                                bool literal);
  ~LineMatcher();

  // The offset of the first match starting at or after from in
  // data[0, size), or npos. data[from] starts a line.
  size_t Find(const char* data, size_t size, size_t from) const;

  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  LineMatcher() = default;

  std::unique_ptr<re2::RE2> re_;
  bool literal_ = false;
  std::string needle_;
  bool never_ = false;  // a literal that holds a newline can match no line
  size_t rare_at_ = 0;  // index in needle_ of the byte memchr looks for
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
};

}  // namespace vorlan::ggrep::native
