/*
 * Turns source text into typed, ordered pieces with one loop whose language differences come from
 * a LangConfig: flags, quote rules, comment markers and word lists. The constructor builds the
 * word and operator lookups that Scan reads, while everything learnt during a scan stays in
 * locals. Scan tries its branches in a fixed order; the first that matches emits pieces, advances
 * the position and restarts the loop. A string with an interpolation is parked on a stack while
 * the same loop scans the embedded expression as code, then resumed at the matching brace.
 * ScanNumber and WordType classify numbers and words for it.
 */
#include "langmap/scan_engine.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace vorlan::langmap::internal {
namespace {

// An empty marker never matches, so a language without block comments can leave block_open empty.
// i must not exceed text.size(): the subtraction is unsigned and would wrap.
bool StartsAt(std::string_view text, size_t i, std::string_view what) {
  return !what.empty() && text.size() - i >= what.size() && text.compare(i, what.size(), what) == 0;
}

// Gives the index of the newline itself, or text.size() on a last line without one. Comment
// branches stop there so that the newline branch of Scan still sees it.
size_t LineEnd(std::string_view text, size_t i) {
  const size_t nl = text.find('\n', i);
  return nl == std::string_view::npos ? text.size() : nl;
}

bool IsAsciiPunct(unsigned char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
         (c >= '{' && c <= '~');
}

// A string suspended at an interpolation, resumed at its closing brace.
struct OpenString {
  // Points into cfg_.quotes or the static f-string table in Scan, never at a local copy, because
  // it is used again iterations later.
  const QuoteRule* rule;
  // Kept so that the rest of the string treats backslashes as its beginning did.
  bool raw;
  // Plain braces still open inside the interpolation; a "}" met at 0 ends the interpolation.
  int depth;
};

// Whether the line that starts at line_begin begins with "@interface".
bool ObjCInterfaceLine(std::string_view text, size_t line_begin) {
  // Only column zero counts; an indented "@interface" does not match.
  return text.substr(line_begin).starts_with("@interface");
}

// Whether text[i] follows a word ([\w?.$]), spaces between.
bool AfterWord(std::string_view text, size_t i) {
  while (i > 0 && IsSpace(static_cast<unsigned char>(text[i - 1]))) i--;
  // Nothing but spaces before i means there is no word to annotate.
  if (i == 0) return false;
  const unsigned char c = text[i - 1];
  return IsIdentByte(c) || c == '?' || c == '.' || c == '$';
}

}  // namespace

size_t SkipSpaces(std::string_view text, size_t i) {
  while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) i++;
  return i;
}

// Returns the end of the number at i and sets *type. Letters after the number, such as a type
// suffix, are left for the caller. text[i] must exist and be a digit, or a "." with a digit after
// it.
size_t ScanNumber(std::string_view text, size_t i, TokenType* type) {
  const size_t n = text.size();
  // Reads digits and separators from j. A separator is taken only before a hex digit, even in a
  // decimal number: "1_000" is read whole, while "1_u8" stops before the underscore.
  auto digits = [&](size_t j, bool hex) {
    while (j < n) {
      const unsigned char c = static_cast<unsigned char>(text[j]);
      if (IsDigit(c) || c == '_' || c == '\'' ||
          (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))) {
        // A digit separator must be followed by a digit.
        if ((c == '_' || c == '\'') &&
            !(j + 1 < n && std::isxdigit(static_cast<unsigned char>(text[j + 1]))))
          break;
        j++;
        continue;
      }
      break;
    }
    return j;
  };
  // A base prefix needs a fitting digit after it. Without one, as in "0xg", only the "0" is read,
  // as an integer.
  if (text[i] == '0' && i + 1 < n) {
    const char p = text[i + 1];
    if ((p == 'x' || p == 'X') && i + 2 < n &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      *type = TokenType::kNumberHex;
      return digits(i + 2, true);
    }
    if ((p == 'b' || p == 'B') && i + 2 < n && (text[i + 2] == '0' || text[i + 2] == '1')) {
      *type = TokenType::kNumberBin;
      return digits(i + 2, false);
    }
    if ((p == 'o' || p == 'O') && i + 2 < n && IsDigit(static_cast<unsigned char>(text[i + 2]))) {
      *type = TokenType::kNumberOct;
      return digits(i + 2, false);
    }
  }
  *type = TokenType::kNumberInteger;
  size_t j = digits(i, false);
  // Also handles ".5", where the first digits call read nothing. A dot followed by another dot or
  // a name is left alone, so "1..9" and "1.max" both give the integer "1".
  if (j < n && text[j] == '.' && j + 1 < n && IsDigit(static_cast<unsigned char>(text[j + 1]))) {
    *type = TokenType::kNumberFloat;
    j = digits(j + 1, false);
  } else if (j < n && text[j] == '.' && j > i &&
             !(j + 1 < n && (text[j + 1] == '.' || IsIdentStart(text[j + 1])))) {
    *type = TokenType::kNumberFloat;  // "1."
    j++;
  }
  // The exponent is taken only once a digit is seen after the optional sign: "2e-3" is a float to
  // its end, but "2em" stops after the "2".
  if (j < n && (text[j] == 'e' || text[j] == 'E')) {
    size_t k = j + 1;
    if (k < n && (text[k] == '+' || text[k] == '-')) k++;
    if (k < n && IsDigit(static_cast<unsigned char>(text[k]))) {
      *type = TokenType::kNumberFloat;
      j = digits(k, false);
    }
  }
  return j;
}

// Each word list is one string of words separated by spaces; doubled spaces yield empty words,
// which are skipped.
TableScanner::TableScanner(LangConfig config) : cfg_(std::move(config)) {
  for (const auto& [type, list] : cfg_.words) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const size_t sp = rest.find(' ');
      const std::string_view word = rest.substr(0, sp);
      if (!word.empty()) words_.emplace(word, type);
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
  }
  // Indexed by byte value, so the unsigned type matters: a negative char would index outside the
  // table.
  for (unsigned char c : cfg_.operator_bytes) op_[c] = true;
}

// kName doubles as "not in the table". Scan relies on this when it reclassifies unknown words as
// selectors or variables.
TokenType TableScanner::WordType(std::string_view word) const {
  auto it = words_.find(word);
  return it == words_.end() ? TokenType::kName : it->second;
}

// Every branch that consumes input moves i forward and continues, so the loop ends and no byte is
// skipped. The order of the branches is part of the grammar: specific forms come before the
// general ones that would swallow their first bytes.
void TableScanner::Scan(std::string_view text, std::vector<ScanPiece>& out) const {
  PieceSink sink(out);
  const size_t n = text.size();
  const uint32_t f = cfg_.flags;
  // A stack, since an embedded expression may hold a string with its own interpolation. While it
  // is not empty, braces in code are counted against the top entry.
  std::vector<OpenString> open;
  std::string heredoc;  // the delimiter of a heredoc whose body starts after this line
  bool line_start = true;
  size_t line_begin = 0;  // where the current line starts
  // True where a value may start. It decides whether "/" begins a regex or divides, so branches
  // that emit a value clear it and operators set it.
  bool operand_expected = true;
  // Starts true for languages without PHP tags, which keeps the template-text branch out of their
  // way.
  bool in_php = (f & kPhpTags) == 0;
  bool type_position = false;  // Rust: just after ':' or '->'
  bool import_name = false;    // just after import/package
  bool def_name = false;       // Ruby: just after "def"
  size_t i = 0;

  // Reads a quoted body from j; returns where scanning goes on. Suspends at
  // an interpolation, pushing the string on `open`.
  auto quote_body = [&](const QuoteRule& rule, bool raw, size_t j) -> size_t {
    // The opening quote has already been emitted, either by open_quote or before a suspension. seg
    // marks the start of the text not yet emitted; it must be flushed before any piece of another
    // type, or the pieces would overlap or leave a gap.
    const size_t qlen = rule.triple ? 3 : 1;
    const std::string closing(qlen, rule.quote);
    size_t seg = j;
    while (j < n) {
      const char ch = text[j];
      if (ch == '\\' && j + 1 < n) {
        // An escape piece is the backslash and one byte. In a raw string nothing is split off, but
        // the backslash still hides the next byte: r"a\"b" closes at its third quote, not its
        // second.
        if (rule.escapes && !raw) {
          sink.Add(rule.type, seg, j);
          sink.Add(TokenType::kStringEscape, j, j + 2);
          j += 2;
          seg = j;
        } else {
          j += 2;
        }
        continue;
      }
      if (StartsAt(text, j, closing)) {
        sink.Add(rule.type, seg, j + qlen);
        return j + qlen;
      }
      // An unterminated one-line string ends before the newline, so a stray quote spoils only its
      // own line. An escaped newline never gets here, because the backslash step above jumps over
      // it.
      if (ch == '\n' && !rule.multiline) {
        sink.Add(rule.type, seg, j);
        return j;
      }
      const bool dollar_open = rule.interp == '$' && ch == '$' && j + 1 < n && text[j + 1] == '{';
      const bool hash_open = rule.interp == '#' && ch == '#' && j + 1 < n && text[j + 1] == '{';
      if (dollar_open || hash_open) {
        sink.Add(rule.type, seg, j);
        sink.Add(TokenType::kStringInterpol, j, j + 2);
        // Control goes back to the main loop, which scans the expression as ordinary code until
        // the brace branch pops this entry.
        open.push_back({&rule, raw, 0});
        return j + 2;
      }
      if (rule.interp == '{' && (ch == '{' || ch == '}')) {
        // A doubled brace is literal text. In "{{a}}" both pairs are jumped over and nothing is
        // suspended; a lone "}" is plain string text too.
        if (j + 1 < n && text[j + 1] == ch) {
          j += 2;
          continue;
        }
        if (ch == '{') {
          sink.Add(rule.type, seg, j);
          sink.Add(TokenType::kStringInterpol, j, j + 1);
          open.push_back({&rule, raw, 0});
          return j + 1;
        }
      }
      // A bare "$name" needs no suspension, because the name is complete here. It is split into
      // the sign and the name, and the string goes on behind it.
      if (rule.interp == '$' && rule.dollar_names && ch == '$' && j + 1 < n &&
          IsIdentStart(text[j + 1])) {
        sink.Add(rule.type, seg, j);
        size_t k = j + 1;
        while (k < n && IsIdentByte(text[k])) k++;
        sink.Add(TokenType::kStringInterpol, j, j + 1);
        sink.Add(TokenType::kName, j + 1, k);
        j = k;
        seg = j;
        continue;
      }
      j++;
    }
    // End of text without a closing quote: the rest belongs to the string.
    sink.Add(rule.type, seg, n);
    return n;
  };

  // Does not check that the quote at j fits the rule; callers must have done so.
  auto open_quote = [&](const QuoteRule& rule, bool raw, size_t j) -> size_t {
    const size_t qlen = rule.triple ? 3 : 1;
    sink.Add(rule.type, j, j + qlen);
    return quote_body(rule, raw, j + qlen);
  };

  // The first fitting rule wins, so cfg_.quotes has to list a triple rule before the single rule
  // of the same quote character. Otherwise the first two of three quotes would read as an empty
  // string.
  auto find_quote = [&](size_t j) -> const QuoteRule* {
    for (const QuoteRule& rule : cfg_.quotes) {
      if (text[j] != rule.quote) continue;
      if (rule.triple && !StartsAt(text, j, std::string(3, rule.quote))) continue;
      return &rule;
    }
    return nullptr;
  };

  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);

    if (!in_php) {
      // Outside the tags everything up to the next "<?" is plain text; without a further tag that
      // is the whole rest. The opening tag may be "<?php", "<?=" or bare "<?".
      size_t tag = text.find("<?", i);
      if (tag == std::string_view::npos) tag = n;
      sink.Add(TokenType::kText, i, tag);
      if (tag == n) break;
      size_t end = tag + 2;
      if (StartsAt(text, end, "php"))
        end += 3;
      else if (StartsAt(text, end, "="))
        end += 1;
      sink.Add(TokenType::kCommentPreproc, tag, end);
      in_php = true;
      i = end;
      continue;
    }

    // Only at depth 0: a colon inside nested braces, as in a dict literal, stays code. "!=" is
    // excluded so that a comparison is not taken for a conversion.
    if (!open.empty() && open.back().rule->interp == '{' && open.back().depth == 0 &&
        ((c == '!' && !(i + 1 < n && text[i + 1] == '=')) || c == ':')) {
      // An f-string's conversion and format spec ("!r:>10") up to its brace.
      size_t k = i;
      while (k < n && text[k] != '}' && text[k] != '\n') k++;
      sink.Add(TokenType::kStringInterpol, i, k);
      i = k;
      continue;
    }
    // For "${ {a} }" the push sets depth 0, the inner "{" makes it 1, its "}" brings it back to 0,
    // and the last "}" resumes the string.
    if (!open.empty() && (c == '{' || c == '}')) {
      if (c == '{') {
        open.back().depth++;
      } else if (open.back().depth == 0) {
        // Copied before the pop, because quote_body may push a new entry onto the same vector.
        const OpenString s = open.back();
        open.pop_back();
        sink.Add(TokenType::kStringInterpol, i, i + 1);
        i = quote_body(*s.rule, s.raw, i + 1);
        operand_expected = false;
        continue;
      } else {
        open.back().depth--;
      }
      sink.Add(TokenType::kPunctuation, i, i + 1);
      i++;
      continue;
    }

    if (c == '\n') {
      sink.Add(TokenType::kWhitespace, i, i + 1);
      i++;
      line_start = true;
      line_begin = i;
      // The body waits until here because the rest of the line with the marker, such as further
      // arguments, is still code.
      if (!heredoc.empty()) {
        // The body runs to the line that, trimmed, is the delimiter.
        size_t j = i;
        size_t body_end = n;
        while (j < n) {
          const size_t e = LineEnd(text, j);
          size_t a = SkipSpaces(text, j);
          size_t b = e;
          while (b > a && IsSpace(static_cast<unsigned char>(text[b - 1]))) b--;
          std::string_view line = text.substr(a, b - a);
          // Lets "EOS;" end the body as well. body_end excludes the semicolon, which is then
          // scanned as code. If no line matches, the body runs to the end of the text.
          if (!line.empty() && line.back() == ';') line.remove_suffix(1);
          if (line == heredoc) {
            body_end = a + heredoc.size();
            break;
          }
          j = e + 1;
        }
        sink.Add(TokenType::kStringHeredoc, i, body_end);
        i = body_end;
        heredoc.clear();
      }
      continue;
    }
    if (IsSpace(c)) {
      const size_t j = SkipSpaces(text, i);
      sink.Add(TokenType::kWhitespace, i, j);
      i = j;
      continue;
    }
    if ((f & kPhpTags) && StartsAt(text, i, "?>")) {
      sink.Add(TokenType::kCommentPreproc, i, i + 2);
      i += 2;
      in_php = false;
      continue;
    }
    // Tested before the preprocessor and line-comment branches, which could otherwise claim the
    // "#".
    if ((f & kHashbang) && i == 0 && StartsAt(text, i, "#!")) {
      const size_t e = LineEnd(text, i);
      sink.Add(TokenType::kCommentHashbang, i, e);
      i = e;
      continue;
    }
    // line_start survives leading spaces, since the whitespace branch continues before it is
    // cleared, so an indented directive counts. A backslash before the newline joins the next line
    // to the same piece.
    if ((f & kPreproc) && line_start && c == '#') {
      size_t e = LineEnd(text, i);
      while (e < n && e > i && text[e - 1] == '\\') e = LineEnd(text, e + 1);
      sink.Add(TokenType::kCommentPreproc, i, e);
      i = e;
      continue;
    }
    line_start = false;

    // Must precede the line comments, or "--" would take only the rest of the line. The count of
    // "=" has to agree at both ends: "[==[a]]b]==]" has level 2, so the inner "]]" does not close
    // it. Without a second "[" the code falls through to the later branches.
    if ((f & kLuaLong) && (c == '[' || StartsAt(text, i, "--["))) {
      size_t j = c == '[' ? i + 1 : i + 3;
      size_t level = 0;
      while (j < n && text[j] == '=') {
        j++;
        level++;
      }
      if (j < n && text[j] == '[') {
        const std::string close = "]" + std::string(level, '=') + "]";
        const size_t e = text.find(close, j + 1);
        const size_t end = e == std::string_view::npos ? n : e + close.size();
        sink.Add(c == '[' ? TokenType::kString : TokenType::kCommentMultiline, i, end);
        i = end;
        operand_expected = false;
        continue;
      }
    }

    bool handled = false;
    for (std::string_view lc : cfg_.line_comments) {
      if (StartsAt(text, i, lc)) {
        const size_t e = LineEnd(text, i);
        sink.Add(TokenType::kCommentSingle, i, e);
        i = e;
        handled = true;
        break;
      }
    }
    if (handled) continue;

    if (StartsAt(text, i, cfg_.block_open)) {
      size_t j = i + cfg_.block_open.size();
      int depth = 1;
      // With kNestedBlocks, an opener inside the comment raises depth to 2 and two closers are
      // needed; without it the first closer ends the comment. An unclosed comment runs to the end
      // of the text.
      while (j < n && depth > 0) {
        if (StartsAt(text, j, cfg_.block_close)) {
          depth--;
          j += cfg_.block_close.size();
        } else if ((f & kNestedBlocks) && StartsAt(text, j, cfg_.block_open)) {
          depth++;
          j += cfg_.block_open.size();
        } else {
          j++;
        }
      }
      sink.Add(TokenType::kCommentMultiline, i, j);
      i = j;
      continue;
    }

    if ((f & kHeredocs) && StartsAt(text, i, "<<") && i + 2 < n) {
      size_t j = i + 2;
      if (j < n && text[j] == '<') j++;  // PHP's <<<
      if (j < n && (text[j] == '-' || text[j] == '~')) j++;
      const char q = j < n ? text[j] : 0;
      const bool quoted = q == '"' || q == '\'';
      size_t a = quoted ? j + 1 : j;
      size_t b = a;
      while (b < n && IsIdentByte(text[b])) b++;
      // Requiring an upper-case first letter keeps shifts such as "a << b" and "x << 2" as
      // operators. A quoted delimiter must also have its closing quote.
      if (b > a && std::isupper(static_cast<unsigned char>(text[a])) &&
          (!quoted || (b < n && text[b] == q))) {
        const size_t end = quoted ? b + 1 : b;
        heredoc.assign(text.substr(a, b - a));
        if (f & kRubySymbols) {
          sink.Add(TokenType::kOperator, i, j);  // "<<~" is an operator in Ruby
          sink.Add(TokenType::kStringHeredoc, j, end);
        } else {
          sink.Add(TokenType::kStringHeredoc, i, end);
        }
        i = end;
        operand_expected = false;
        continue;
      }
    }

    if ((f & kRustChar) && c == '\'') {
      size_t e = std::string_view::npos;
      if (i + 1 < n && text[i + 1] == '\\') {
        // Starts behind the escaped byte, so that an escaped quote is not mistaken for the closing
        // one.
        e = text.find('\'', i + 3);
      } else {
        // One character of up to four bytes, then the closing quote.
        for (size_t k = i + 2; k < n && k <= i + 5; k++) {
          if (text[k] == '\'') {
            e = k;
            break;
          }
          if (static_cast<unsigned char>(text[k]) < 0x80) break;
        }
      }
      // The search after a backslash has no length limit, so a quote on a later line is refused
      // here.
      if (e != std::string_view::npos &&
          text.substr(i, e - i).find('\n') == std::string_view::npos) {
        sink.Add(TokenType::kStringChar, i, e + 1);
        i = e + 1;
        operand_expected = false;
        continue;
      }
      // A lifetime: the quote, then its name.
      size_t k = i + 1;
      while (k < n && IsIdentByte(text[k])) k++;
      sink.Add(TokenType::kOperator, i, i + 1);
      sink.Add(TokenType::kNameAttribute, i + 1, k);
      i = k;
      continue;
    }

    if ((f & kRustPaths) && c == '#' && (StartsAt(text, i, "#[") || StartsAt(text, i, "#!["))) {
      // An attribute, to its closing bracket.
      size_t j = text[i + 1] == '!' ? i + 3 : i + 2;
      int depth = 1;
      // Brackets are counted because an attribute may contain its own, as in #[a(b = [1])].
      while (j < n && depth > 0) {
        if (text[j] == '[')
          depth++;
        else if (text[j] == ']')
          depth--;
        j++;
      }
      sink.Add(TokenType::kCommentPreproc, i, j);
      i = j;
      continue;
    }
    if ((f & kCSharpStrings) &&
        (StartsAt(text, i, "@\"") || StartsAt(text, i, "$@\"") || StartsAt(text, i, "@$\""))) {
      // A verbatim string: no escapes, "" stands for a quote.
      size_t j = text.find('"', i) + 1;
      // In @"a""b" j starts at 2, jumps the pair at 3 and 4, and closes at the quote at 6.
      while (j < n) {
        if (text[j] == '"') {
          if (j + 1 < n && text[j + 1] == '"') {
            j += 2;
            continue;
          }
          j++;
          break;
        }
        j++;
      }
      sink.Add(TokenType::kString, i, std::min(j, n));
      i = std::min(j, n);
      operand_expected = false;
      continue;
    }
    if ((f & kCSharpStrings) && StartsAt(text, i, "$\"")) {
      sink.Add(TokenType::kString, i, i + 1);
      // Uses the first quote rule unchecked, so a configuration with this flag must put its
      // double-quote rule first. The same holds for the kObjC branch below.
      i = open_quote(cfg_.quotes.front(), false, i + 1);
      operand_expected = false;
      continue;
    }
    if (f & kRustPaths) {
      // Whitespace was consumed earlier without clearing the flag, so the "&" in "x: &str" is
      // still seen as part of a type.
      if (type_position && c == '&') {
        sink.Add(TokenType::kKeywordPseudo, i, i + 1);
        i++;
        continue;
      }
      type_position = false;
      // Tested before the single colon; otherwise a path like "a::b" would set type_position.
      if (StartsAt(text, i, "::")) {
        sink.Add(TokenType::kText, i, i + 2);
        i += 2;
        continue;
      }
      if (c == ':' || StartsAt(text, i, "->")) {
        const size_t len = c == ':' ? 1 : 2;
        sink.Add(TokenType::kText, i, i + len);
        i += len;
        type_position = true;
        continue;
      }
    }
    if ((f & kObjC) && c == '@' && i + 1 < n && text[i + 1] == '"') {
      sink.Add(TokenType::kString, i, i + 1);
      i = open_quote(cfg_.quotes.front(), false, i + 1);
      operand_expected = false;
      continue;
    }
    if ((f & kObjC) && c == ':' && i > 0 && IsSpace(static_cast<unsigned char>(text[i - 1])) &&
        ObjCInterfaceLine(text, line_begin)) {
      sink.Add(TokenType::kText, i, i + 1);  // the superclass colon
      i++;
      continue;
    }
    if ((f & kTypeAnnotations) && c == ':' && !(i + 1 < n && text[i + 1] == ':') &&
        AfterWord(text, i)) {
      sink.Add(TokenType::kOperator, i, i + 1);
      size_t j = SkipSpaces(text, i + 1);
      sink.Add(TokenType::kWhitespace, i + 1, j);
      size_t k = j;
      while (k < n && (IsIdentByte(text[k]) || text[k] == '?' || text[k] == '.' || text[k] == '$'))
        k++;
      sink.Add(TokenType::kKeywordType, j, k);
      i = k;
      // When no type name was read, a value may follow, and a "/" there can start a regex.
      operand_expected = k == j;
      continue;
    }

    if (const QuoteRule* rule = find_quote(i)) {
      i = open_quote(*rule, false, i);
      operand_expected = false;
      continue;
    }

    if (IsDigit(c) || (c == '.' && i + 1 < n && IsDigit(static_cast<unsigned char>(text[i + 1])))) {
      TokenType type;
      size_t j = ScanNumber(text, i, &type);
      size_t s = j;
      while (s < n && IsIdentByte(text[s])) s++;
      // With the flag, "10u32" becomes the integer "10" and the keyword "u32"; without it the
      // suffix stays in the number piece.
      if ((f & kSuffixKeywords) && s > j) {
        sink.Add(type, i, j);
        sink.Add(TokenType::kKeyword, j, s);
      } else {
        sink.Add(type, i, s);
      }
      i = s;
      operand_expected = false;
      continue;
    }

    const bool dollar = (f & (kDollarIdents | kPhpTags | kRubySymbols)) && c == '$';
    const bool at_ident = (f & (kAtIdents | kRubySymbols)) && c == '@' && i + 1 < n &&
                          (IsIdentStart(text[i + 1]) || text[i + 1] == '@');
    if (IsIdentStart(c) || dollar || at_ident) {
      size_t j = i + 1;
      // A second "@" is accepted only directly after the first, for Ruby's "@@count".
      while (j < n && (IsIdentByte(text[j]) || ((f & kDollarIdents) && text[j] == '$') ||
                       ((f & kRubySymbols) && text[j] == '@' && j == i + 1))) {
        j++;
      }
      const std::string_view word = text.substr(i, j - i);
      const char next = j < n ? text[j] : 0;
      if ((next == '"' || next == '\'')) {
        bool affix = false;
        bool raw = false;
        if (f & kPythonPrefixes) {
          std::string low;
          for (char ch : word)
            low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
          affix = low == "r" || low == "b" || low == "f" || low == "u" || low == "rb" ||
                  low == "br" || low == "fr" || low == "rf";
          raw = low.find('r') != std::string::npos;
          if (affix) {
            const QuoteRule* rule = find_quote(j);
            if (rule != nullptr) {
              QuoteRule copy = *rule;
              const bool fmt = low.find('f') != std::string::npos;
              sink.Add(TokenType::kStringAffix, i, j);
              // f-strings interpolate {expr}; the rule must outlive a
              // suspension, so pick a static variant.
              static const QuoteRule kFs[4] = {
                  {'"', TokenType::kStringDouble, true, false, false, '{', false},
                  {'\'', TokenType::kStringSingle, true, false, false, '{', false},
                  {'"', TokenType::kStringDouble, true, true, true, '{', false},
                  {'\'', TokenType::kStringSingle, true, true, true, '{', false},
              };
              const QuoteRule* use = rule;
              // Index is 1 for a single quote plus 2 for a triple one: a triple single-quoted
              // f-string gives 3, the last entry.
              if (fmt) use = &kFs[(copy.quote == '\'' ? 1 : 0) + (copy.triple ? 2 : 0)];
              i = open_quote(*use, raw, j);
              operand_expected = false;
              continue;
            }
          }
        }
        if ((f & kCppRaw) && next == '"' &&
            (word == "R" || word == "u8R" || word == "LR" || word == "uR" || word == "UR")) {
          const size_t paren = text.find('(', j + 1);
          // Allows a delimiter of at most 16 characters between quote and parenthesis, the limit
          // in C++. If it does not fit, the prefix is scanned as an ordinary word.
          if (paren != std::string_view::npos && paren - j <= 17) {
            const std::string close = ")" + std::string(text.substr(j + 1, paren - j - 1)) + "\"";
            const size_t e = text.find(close, paren + 1);
            const size_t end = e == std::string_view::npos ? n : e + close.size();
            sink.Add(TokenType::kStringAffix, i, j);
            sink.Add(TokenType::kString, j, end);
            i = end;
            operand_expected = false;
            continue;
          }
        }
        if ((f & kCppRaw) && (word == "L" || word == "u" || word == "U" || word == "u8")) {
          if (const QuoteRule* rule = find_quote(j)) {
            sink.Add(TokenType::kStringAffix, i, j);
            i = open_quote(*rule, false, j);
            operand_expected = false;
            continue;
          }
        }
        if ((f & kRustRaw) && next == '"' && word == "b") {
          if (const QuoteRule* rule = find_quote(j)) {
            sink.Add(TokenType::kString, i, j);
            i = open_quote(*rule, false, j);
            operand_expected = false;
            continue;
          }
        }
      }
      if ((f & kRustRaw) && (word == "r" || word == "br") && (next == '"' || next == '#')) {
        size_t k = j;
        while (k < n && text[k] == '#') k++;
        // Hashes without a quote after them, as in the raw identifier r#type, fall through to the
        // word handling. Otherwise the closing quote needs as many hashes as the opening:
        // r##"a"#b"## ends at the final pair.
        if (k < n && text[k] == '"') {
          const std::string close = "\"" + std::string(k - j, '#');
          const size_t e = text.find(close, k + 1);
          const size_t end = e == std::string_view::npos ? n : e + close.size();
          sink.Add(TokenType::kString, i, end);
          i = end;
          operand_expected = false;
          continue;
        }
      }
      // "a!=b" is excluded, as its "!" belongs to the comparison.
      if ((f & kSuffixKeywords) && next == '!' && !(j + 1 < n && text[j + 1] == '=')) {
        sink.Add(TokenType::kNameFunction, i, j + 1);  // a macro call
        i = j + 1;
        operand_expected = true;
        continue;
      }
      if (import_name) {
        // import a.b.c.*; as one namespace name
        size_t k = j;
        // Each step takes the dot and the byte after it, then the rest of that part, so a trailing
        // ".*" is included while a dot before anything else is not.
        while (k + 1 < n && text[k] == '.' && (IsIdentStart(text[k + 1]) || text[k + 1] == '*')) {
          k += 2;
          while (k < n && IsIdentByte(text[k])) k++;
        }
        import_name = false;
        sink.Add(TokenType::kNameNamespace, i, k);
        i = k;
        continue;
      }
      if ((f & kNullableTypes) && next == '?' &&
          !(j + 1 < n && (text[j + 1] == '.' || text[j + 1] == ':' || text[j + 1] == '?' ||
                          text[j + 1] == '='))) {
        sink.Add(TokenType::kName, i, j + 1);
        i = j + 1;
        operand_expected = false;
        continue;
      }
      // Comes before the word lookup, so a method named like a keyword is still typed as a
      // function. In "def self.run" the flag survives "self" and its dot, and "run" clears it.
      if (def_name) {
        // def name, def self.name: the method's name.
        sink.Add(TokenType::kNameFunction, i, j);
        i = j;
        if (!(word == "self" && next == '.')) def_name = false;
        if (i < n && text[i] == '.' && word == "self") {
          sink.Add(TokenType::kOperator, i, i + 1);
          i++;
        }
        continue;
      }
      TokenType type = WordType(word);
      if ((f & kRubySymbols) && word == "def") def_name = true;
      if ((f & kDottedImports) && (word == "import" || word == "package")) import_name = true;
      // Words from the table keep their type, so a keyword before a colon is not taken for a
      // selector.
      if ((f & kObjC) && type == TokenType::kName && next == ':' &&
          !(j + 1 < n && text[j + 1] == ':')) {
        sink.Add(TokenType::kNameFunction, i, j + 1);  // a selector part "name:"
        i = j + 1;
        continue;
      }
      if (type == TokenType::kName && (c == '$' || c == '@')) type = TokenType::kNameVariable;
      sink.Add(type, i, j);
      // After a name, variable or constant a "/" divides, as in "a / b"; after other words, as in
      // "return /x/", it may start a regex.
      operand_expected = type != TokenType::kName && type != TokenType::kNameVariable &&
                         type != TokenType::kKeywordConstant;
      i = j;
      continue;
    }

    if ((f & kDecorators) && c == '@' && i + 1 < n && IsIdentStart(text[i + 1])) {
      size_t j = i + 1;
      while (j < n &&
             (IsIdentByte(text[j]) || (text[j] == '.' && j + 1 < n && IsIdentStart(text[j + 1]))))
        j++;
      sink.Add(TokenType::kNameDecorator, i, j);
      i = j;
      continue;
    }

    // The check on the previous byte keeps the second colon of "A::B" from starting a symbol.
    if ((f & kRubySymbols) && c == ':' && i + 1 < n && IsIdentStart(text[i + 1]) &&
        !(i > 0 && text[i - 1] == ':')) {
      size_t j = i + 1;
      while (j < n && IsIdentByte(text[j])) j++;
      if (j < n && (text[j] == '?' || text[j] == '!')) j++;
      sink.Add(TokenType::kStringSymbol, i, j);
      i = j;
      operand_expected = false;
      continue;
    }

    if ((f & kJsRegex) && c == '/' && operand_expected) {
      size_t j = i + 1;
      bool in_class = false;
      bool closed = false;
      while (j < n && text[j] != '\n') {
        const char ch = text[j];
        if (ch == '\\') {
          j += 2;
          continue;
        }
        // A slash inside brackets does not close the regex: in /[/]x/g the second slash is
        // skipped, the third closes, and "g" is taken as a flag.
        if (ch == '[')
          in_class = true;
        else if (ch == ']')
          in_class = false;
        else if (ch == '/' && !in_class) {
          closed = true;
          break;
        }
        j++;
      }
      // An empty body, or no closing slash on this line, falls through and the "/" is treated as
      // an operator or punctuation.
      if (closed && j > i + 1) {
        j++;
        while (j < n && IsIdentByte(text[j])) j++;
        sink.Add(TokenType::kStringRegex, i, j);
        i = j;
        operand_expected = false;
        continue;
      }
    }

    if (op_[c]) {
      size_t j = i + 1;
      // Merges adjacent operator bytes but stops before a comment or a Ruby symbol, which would
      // otherwise be swallowed. Only the first line-comment marker is tested, so one made of
      // operator bytes has to come first in the list.
      while (j < n && op_[static_cast<unsigned char>(text[j])] &&
             !StartsAt(text, j, cfg_.block_open) &&
             !((f & kRubySymbols) && text[j] == ':' && j + 1 < n && IsIdentStart(text[j + 1])) &&
             !(cfg_.line_comments.size() > 0 && StartsAt(text, j, cfg_.line_comments[0]))) {
        j++;
      }
      sink.Add(TokenType::kOperator, i, j);
      i = j;
      operand_expected = true;
      continue;
    }
    if (IsAsciiPunct(c)) {
      sink.Add(TokenType::kPunctuation, i, i + 1);
      // A closing bracket ends a value, so a following "/" divides; after an opening bracket or a
      // comma a regex may come.
      operand_expected = !(c == ')' || c == ']' || c == '}');
      i++;
      continue;
    }
    // A byte no branch accepts still gets a piece, which keeps the output free of gaps.
    sink.Add(TokenType::kError, i, i + 1);
    i++;
  }
}

}  // namespace vorlan::langmap::internal
