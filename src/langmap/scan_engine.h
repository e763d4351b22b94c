// Private to the package: the table-driven scanner that most languages share,
// and the cursor the dedicated scanners use.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "langmap/scan.h"

namespace vorlan::langmap::internal {

// What opens a quoted literal and how its body is read.
struct QuoteRule {
  char quote = '"';
  TokenType type = TokenType::kStringDouble;
  bool escapes = true;     // a backslash escapes the next byte (String.Escape)
  bool multiline = false;  // a line break does not end it
  bool triple = false;     // three quotes open and close it
  // Interpolation: 0 none; '$' for "${ ... }" (and "$name" when
  // dollar_names); '#' for "#{ ... }".
  char interp = 0;
  bool dollar_names = false;
};

enum : uint32_t {
  kPreproc = 1u << 0,           // '#' first on a line: a preprocessor line (C family)
  kHashbang = 1u << 1,          // "#!" at the start of the text
  kDecorators = 1u << 2,        // "@name" is Name.Decorator
  kDollarIdents = 1u << 3,      // '$' is an identifier byte
  kPythonPrefixes = 1u << 4,    // r, b, f, u (and pairs) before a quote
  kCppRaw = 1u << 5,            // R"delim( ... )delim"
  kRustRaw = 1u << 6,           // r"..", r#".."#, b"..", br".."
  kNestedBlocks = 1u << 7,      // block comments nest
  kRustChar = 1u << 8,          // 'a' is a char, 'a (lifetime) is a name
  kLuaLong = 1u << 9,           // [[ ]] / [==[ ]==] strings and --[[ ]] comments
  kRubySymbols = 1u << 10,      // :name is String.Symbol, @x and $x are variables
  kPhpTags = 1u << 11,          // text outside <?php ... ?> is Other; $name variables
  kJsRegex = 1u << 12,          // "/re/flags" where an operand is expected
  kHeredocs = 1u << 13,         // <<EOF, <<-EOF, <<~EOF, <<<EOF bodies are String.Heredoc
  kAtIdents = 1u << 14,         // '@' starts an identifier (Objective-C @interface)
  kSuffixKeywords = 1u << 15,   // a number's letter suffix is its own Keyword (Rust 1u8)
  kObjC = 1u << 16,             // @"..." strings, "name:" selector parts
  kDottedImports = 1u << 17,    // the dotted name after import/package is Name.Namespace
  kRustPaths = 1u << 18,        // "::", ":" and "->" are Text; '&' of a type is Keyword.Pseudo
  kTypeAnnotations = 1u << 19,  // "name: Type" gives Keyword.Type (TypeScript)
  kCSharpStrings = 1u << 20,    // @"verbatim" and $"interpolated" strings
  kNullableTypes = 1u << 21,    // "Type?" is one name (Kotlin)
};

struct LangConfig {
  std::string_view name;
  std::vector<std::string_view> line_comments;
  std::string_view block_open;
  std::string_view block_close;
  std::vector<QuoteRule> quotes;
  uint32_t flags = 0;
  // Words and the type they take; anything else is a name.
  std::vector<std::pair<TokenType, std::string_view>> words;  // space-separated lists
  // Bytes that are operators; other printable ASCII punctuation is Punctuation.
  std::string_view operator_bytes;
};

class TableScanner final : public Scanner {
 public:
  explicit TableScanner(LangConfig config);
  void Scan(std::string_view text, std::vector<ScanPiece>& out) const override;

 private:
  TokenType WordType(std::string_view word) const;

  LangConfig cfg_;
  std::unordered_map<std::string_view, TokenType> words_;
  std::array<bool, 256> op_{};
};

// Emits pieces, joining a piece to the one before when both have one type.
class PieceSink {
 public:
  explicit PieceSink(std::vector<ScanPiece>& out) : out_(out) {}
  void Add(TokenType type, size_t begin, size_t end) {
    if (end <= begin) return;
    if (!out_.empty() && out_.back().type == type && out_.back().end == begin) {
      out_.back().end = static_cast<uint32_t>(end);
      return;
    }
    out_.push_back({type, static_cast<uint32_t>(begin), static_cast<uint32_t>(end)});
  }

 private:
  std::vector<ScanPiece>& out_;
};

inline bool IsIdentStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
inline bool IsIdentByte(unsigned char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// The end of a run of white space (not line breaks) from i.
size_t SkipSpaces(std::string_view text, size_t i);
// The end of a number literal starting at i, and its type.
size_t ScanNumber(std::string_view text, size_t i, TokenType* type);

// Dedicated scanners (scan_markup.cc, scan_shell.cc).
const Scanner& HtmlScanner();
const Scanner& CssScanner();
const Scanner& JsonScanner();
const Scanner& YamlScanner();
const Scanner& MarkdownScanner();
const Scanner& ShellScanner();

}  // namespace vorlan::langmap::internal
