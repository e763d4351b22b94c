// A lexer registry over a table of lexers, and the built-in table: every
// lexer of python3-pygments 2.14 (scripts/gen-lexer-table writes it).
//
// Lookup(text) picks, as pygments would:
//   1. the lexer named text, else the one with alias text;
//   2. the same with text lower-cased;
//   3. the best lexer for the file name "file.<text>" and the best for
//      "<text>" itself; the higher rating wins, the extension on a tie.
// A file name matches a pattern by fnmatch(3) on its base name (the text
// after the last "/", case-sensitive). A match rates the lexer's priority
// plus 0.5 when the pattern holds no "*"; equal ratings go to the later
// class name. Where names or aliases repeat, the earlier row wins.
// Patterns that are a plain name or "*" and a plain ".suffix" (nearly all)
// are found through tables; fnmatch runs only for the others.
//
// Threads: immutable after construction; safe from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "langmap/langmap.h"

namespace vorlan::langmap {

struct LexerSpec {
  std::string ClassName;
  std::string Name;
  std::vector<std::string> Aliases;
  std::vector<std::string> Filenames;
  double Priority = 0;
};

class TableLexerRegistry final : public LexerRegistry {
 public:
  explicit TableLexerRegistry(std::vector<LexerSpec> lexers);

  std::optional<LexerConfig> Lookup(std::string_view text) const override;

  // The lexer Lookup picks, or null.
  const LexerSpec* Find(std::string_view text) const;

  struct Rated {
    const LexerSpec* lexer = nullptr;  // null when no pattern matches
    double rating = 0;
  };
  // The best-rated lexer for a file name.
  Rated ForFileName(std::string_view filename) const;

  const std::vector<LexerSpec>& Lexers() const { return lexers_; }

 private:
  // A pattern: the lexer's index and the pattern's within it.
  using PatternAt = std::pair<uint32_t, uint32_t>;

  std::vector<LexerSpec> lexers_;
  std::unordered_map<std::string, size_t> by_name_;
  std::unordered_map<std::string, size_t> by_alias_;
  std::unordered_multimap<std::string, PatternAt> by_literal_;  // the whole name
  std::unordered_multimap<std::string, PatternAt> by_suffix_;   // "*.x": ".x"
  std::vector<PatternAt> globbed_;                              // fnmatch's
};

// The built-in table, built on first use.
const TableLexerRegistry& BuiltinLexers();

}  // namespace vorlan::langmap
