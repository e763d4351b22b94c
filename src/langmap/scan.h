// Tokenising lexers: our own scanners for the most used languages of the
// built-in registry, emitting types of the common hierarchical token-type
// taxonomy (Keyword.Constant, Literal.String.Double, Text.Whitespace, ...).
//
// A scanner is found by the registry name of its lexer ("C++", "Python").
// Scan makes one forward pass over the text (line ends already turned into
// "\n") and emits pieces that cover the text from its first byte to its last,
// in order; pieces of equal type may follow each other (callers join them).
// No regular expressions and no backtracking: every byte is looked at a
// bounded number of times.
//
// Threads: scanners are immutable tables; Scan may run on any number of
// threads at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorlan::langmap {

enum class TokenType : uint8_t {
  kText,
  kWhitespace,
  kError,
  kKeyword,
  kKeywordConstant,
  kKeywordDeclaration,
  kKeywordNamespace,
  kKeywordType,
  kKeywordReserved,
  kKeywordPseudo,
  kName,
  kNameAttribute,
  kNameBuiltin,
  kNameBuiltinPseudo,
  kNameClass,
  kNameConstant,
  kNameDecorator,
  kNameEntity,
  kNameFunction,
  kNameLabel,
  kNameNamespace,
  kNameOther,
  kNameProperty,
  kNameTag,
  kNameVariable,
  kLiteral,
  kString,
  kStringAffix,
  kStringBacktick,
  kStringChar,
  kStringDelimiter,
  kStringDoc,
  kStringDouble,
  kStringEscape,
  kStringHeredoc,
  kStringInterpol,
  kStringOther,
  kStringRegex,
  kStringSingle,
  kStringSymbol,
  kNumber,
  kNumberBin,
  kNumberFloat,
  kNumberHex,
  kNumberInteger,
  kNumberOct,
  kOperator,
  kOperatorWord,
  kPunctuation,
  kComment,
  kCommentHashbang,
  kCommentMultiline,
  kCommentPreproc,
  kCommentPreprocFile,
  kCommentSingle,
  kCommentSpecial,
  kGenericHeading,
  kGenericSubheading,
  kGenericEmph,
  kGenericStrong,
  kCount,
};

// The dotted taxonomy name without the leading "Token." ("Literal.String").
std::string_view TokenTypeName(TokenType type);

struct ScanPiece {
  TokenType type;
  uint32_t begin;  // byte offsets into the scanned text
  uint32_t end;
};

class Scanner {
 public:
  virtual ~Scanner();
  // Appends the pieces of text to out. Texts of 4 GiB or more are not
  // scanned (the caller treats them as plain text).
  virtual void Scan(std::string_view text, std::vector<ScanPiece>& out) const = 0;
};

// The scanner of the lexer with this registry name, or null.
const Scanner* ScannerFor(std::string_view lexer_name);

// Registry names of every lexer that has a scanner.
const std::vector<std::string_view>& ScannedLexerNames();

}  // namespace vorlan::langmap
