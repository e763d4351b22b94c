/*
 * Turns source text into tokens with a kind, value, line and column, and maps file names to format
 * names. Tokenize evens out line ends, looks for a scanner, joins touching pieces of one type and
 * hands each run to TokenWriter, which splits it at line breaks and keeps the position.
 * FilterTokens works on the finished vector, so the tokens that stay keep the positions they had
 * in the full text.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "langmap/lexers.h"
#include "langmap/scan.h"
#include "tools/duplicate/dupengine/internal.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

using langmap::TokenType;

// The 61 token types that have a kind; built once.
const std::unordered_map<std::string_view, Kind>& KindTable() {
  // The initialiser of a function-local static runs once, even when several threads arrive
  // together. The keys are views of string literals, which live as long as the program.
  static const std::unordered_map<std::string_view, Kind> table = [] {
    std::unordered_map<std::string_view, Kind> t;
    auto add = [&](Kind k, std::initializer_list<std::string_view> types) {
      for (std::string_view type : types) t.emplace(type, k);
    };
    add(Kind::kKeyword, {"Keyword", "Keyword.Constant", "Keyword.Declaration", "Keyword.Namespace",
                         "Keyword.Pseudo", "Keyword.Reserved", "Keyword.Type"});
    add(Kind::kName, {"Name",
                      "Name.Attribute",
                      "Name.Builtin",
                      "Name.Builtin.Pseudo",
                      "Name.Class",
                      "Name.Constant",
                      "Name.Decorator",
                      "Name.Entity",
                      "Name.Exception",
                      "Name.Function",
                      "Name.Function.Magic",
                      "Name.Label",
                      "Name.Namespace",
                      "Name.Other",
                      "Name.Property",
                      "Name.Tag",
                      "Name.Variable",
                      "Name.Variable.Class",
                      "Name.Variable.Global",
                      "Name.Variable.Instance",
                      "Name.Variable.Magic"});
    add(Kind::kString, {"Literal.String", "Literal.String.Affix", "Literal.String.Backtick",
                        "Literal.String.Char", "Literal.String.Delimiter", "Literal.String.Doc",
                        "Literal.String.Double", "Literal.String.Escape", "Literal.String.Heredoc",
                        "Literal.String.Interpol", "Literal.String.Other", "Literal.String.Regex",
                        "Literal.String.Single", "Literal.String.Symbol"});
    add(Kind::kNumber,
        {"Literal.Number", "Literal.Number.Bin", "Literal.Number.Float", "Literal.Number.Hex",
         "Literal.Number.Integer", "Literal.Number.Integer.Long", "Literal.Number.Oct"});
    add(Kind::kOperator, {"Operator", "Operator.Word"});
    add(Kind::kPunctuation, {"Punctuation"});
    // Preprocessor types count as comments, so the "weak" filter drops them too.
    add(Kind::kComment, {"Comment", "Comment.Hashbang", "Comment.Multiline", "Comment.Single",
                         "Comment.Special", "Comment.Preproc", "Comment.PreprocFile"});
    add(Kind::kText, {"Text"});
    add(Kind::kEmpty, {"Text.Whitespace"});
    return t;
  }();
  return table;
}

// The kind of each of our scanners' types, from the table above.
const std::array<Kind, static_cast<size_t>(TokenType::kCount)>& ScannerKinds() {
  // Resolves the type names once, so that Tokenize can index by type instead of looking up a
  // string for each piece.
  static const auto kinds = [] {
    std::array<Kind, static_cast<size_t>(TokenType::kCount)> k{};
    for (size_t i = 0; i < k.size(); i++)
      k[i] = KindOfTokenType(langmap::TokenTypeName(static_cast<TokenType>(i)));
    return k;
  }();
  return kinds;
}

// Line ends "\r\n" and "\r" become "\n"; the text itself when it has none.
std::string_view NormaliseLineEnds(std::string_view content, std::string& storage) {
  // The result points either into content or into storage, so both must outlive it and storage
  // must not change meanwhile.
  if (content.find('\r') == std::string_view::npos) return content;
  storage.reserve(content.size());
  for (size_t i = 0; i < content.size(); i++) {
    if (content[i] == '\r') {
      storage.push_back('\n');
      // Skips the second half of a "\r\n" pair, so that it counts as one break; "\r\r\n" gives
      // two.
      if (i + 1 < content.size() && content[i + 1] == '\n') i++;
    } else {
      storage.push_back(content[i]);
    }
  }
  return storage;
}

// Step 2 of tokenising: split a (kind, value) pair at line breaks.
class TokenWriter {
 public:
  explicit TokenWriter(std::vector<Token>& out) : out_(out) {}
  void Add(Kind kind, std::string_view value) {
    size_t start = 0;
    for (;;) {
      const size_t nl = value.find('\n', start);
      const std::string_view part =
          value.substr(start, nl == std::string_view::npos ? nl : nl - start);
      // An empty part makes no token, so "\n\n" gives two line breaks and nothing between them.
      if (!part.empty()) {
        out_.push_back({kind, std::string(part), line_, col_});
        col_ += static_cast<int>(part.size());
      }
      if (nl == std::string_view::npos) break;
      // The break sits in the column after the last byte of its line.
      out_.push_back({Kind::kNewLine, "\n", line_, col_});
      line_++;
      col_ = 1;
      start = nl + 1;
    }
  }

 private:
  std::vector<Token>& out_;
  int line_ = 1;
  int col_ = 1;
};

}  // namespace

std::string_view KindName(Kind kind) {
  // Indexed by the value of the enum, so the names must stay in the order of Kind.
  static constexpr std::array<std::string_view, 10> kNames = {
      "keyword",     "name",    "string", "number", "operator",
      "punctuation", "comment", "text",   "empty",  "new_line"};
  return kNames[static_cast<size_t>(kind)];
}

// Tries the full type, then its first part, then settles for kText. "Name.Keyword" falls back to
// "Name"; "Literal.Date" falls back to "Literal", which the table lacks, and so becomes text.
Kind KindOfTokenType(std::string_view type) {
  if (type.starts_with("Token.")) type.remove_prefix(6);
  const auto& table = KindTable();
  if (auto it = table.find(type); it != table.end()) return it->second;
  // Without a dot, find returns npos and substr keeps the whole string, so the second lookup just
  // misses again.
  const std::string_view group = type.substr(0, type.find('.'));
  if (auto it = table.find(group); it != table.end()) return it->second;
  return Kind::kText;
}

base::Result<std::vector<Token>> Tokenize(std::string_view content, std::string_view format) {
  std::string storage;
  const std::string_view text = NormaliseLineEnds(content, storage);
  // The format is tried as spelled first, so a match in that exact case wins over the lower-case
  // one.
  const langmap::LexerSpec* lexer = langmap::BuiltinLexers().Find(format);
  // Extensions match case-sensitively in the registry; "CC" means "cc" here.
  if (lexer == nullptr) lexer = langmap::BuiltinLexers().Find(AsciiLower(format));
  const langmap::Scanner* scanner = lexer == nullptr ? nullptr : langmap::ScannerFor(lexer->Name);
  std::vector<Token> tokens;
  TokenWriter writer(tokens);
  // An unknown format and a lexer without a scanner are no errors: the text becomes kText tokens,
  // one per non-empty line, with the breaks between them.
  if (scanner == nullptr) {
    writer.Add(Kind::kText, text);
    return tokens;
  }
  if (text.size() >= UINT32_MAX)
    return base::Fail("tokenize: text of {} bytes is too large", text.size());
  std::vector<langmap::ScanPiece> pieces;
  pieces.reserve(text.size() / 3 + 1);
  scanner->Scan(text, pieces);
  // A piece whose value holds k line breaks gives at most 2k + 1 tokens.
  tokens.reserve(pieces.size() + 2 * static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
  const auto& kinds = ScannerKinds();
  // Pieces of one type that meet are one pair.
  size_t i = 0;
  // Pieces 0 to 2 and 2 to 5 of one type become the single value 0 to 5; a gap or another type
  // starts a new run. Without this, the places where a scanner happens to cut would show in the
  // tokens.
  while (i < pieces.size()) {
    size_t j = i + 1;
    while (j < pieces.size() && pieces[j].type == pieces[i].type &&
           pieces[j].begin == pieces[j - 1].end)
      j++;
    writer.Add(kinds[static_cast<size_t>(pieces[i].type)],
               text.substr(pieces[i].begin, pieces[j - 1].end - pieces[i].begin));
    i = j;
  }
  return tokens;
}

// "strict" keeps each token and "weak" also drops comments. Any other mode, unknown or empty,
// drops just whitespace and line breaks. The order of the remaining tokens does not change.
std::vector<Token> FilterTokens(std::vector<Token> tokens, std::string_view mode) {
  const bool strict = mode == "strict";
  const bool weak = mode == "weak";
  if (strict) return tokens;
  std::erase_if(tokens, [&](const Token& t) {
    return t.Type == Kind::kEmpty || t.Type == Kind::kNewLine || (weak && t.Type == Kind::kComment);
  });
  return tokens;
}

std::string FormatFromPath(std::string_view path) {
  const langmap::LexerSpec* lexer = langmap::BuiltinLexers().ForFileName(path).lexer;
  // Whether the lexer has a scanner is not checked, so the name may be one that Tokenize treats as
  // plain text.
  return lexer == nullptr ? std::string() : AsciiLower(lexer->Name);
}

std::map<std::string, std::string> SupportedExtensions() {
  std::vector<const langmap::LexerSpec*> lexers;
  for (const auto& lexer : langmap::BuiltinLexers().Lexers()) {
    if (langmap::ScannerFor(lexer.Name) != nullptr) lexers.push_back(&lexer);
  }
  // The order decides who gets an extension claimed twice, because the emplace below keeps the
  // first claim. The stable sort leaves lexers of equal name in registry order.
  std::stable_sort(
      lexers.begin(), lexers.end(),
      [](const langmap::LexerSpec* a, const langmap::LexerSpec* b) { return a->Name < b->Name; });
  std::map<std::string, std::string> out;
  for (const langmap::LexerSpec* lexer : lexers) {
    const std::string format = AsciiLower(lexer->Name);
    for (const std::string& pattern : lexer->Filenames) {
      const size_t dot = pattern.rfind('.');
      // Takes what follows the last dot: "*.tar.gz" gives "gz". A pattern such as "Makefile" has
      // no dot, and a slash after the dot means that the dot belongs to a folder.
      if (dot == std::string::npos || pattern.find('/', dot) != std::string::npos) continue;
      // Lower-casing folds "*.C" and "*.c" into the one key "c".
      const std::string ext = AsciiLower(std::string_view(pattern).substr(dot + 1));
      if (ext.empty() || ext == "*") continue;
      out.emplace(ext, format);
    }
  }
  return out;
}

}  // namespace vorlan::tools::duplicate::dupengine
