// The scanners that do not fit the table-driven one: markup and data
// formats (HTML, CSS, JSON, YAML, Markdown) and the shell.
#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "langmap/scan_engine.h"

namespace vorlan::langmap::internal {
namespace {

using T = TokenType;

// Needs i <= text.size(): the subtraction is unsigned, so a larger i would wrap to a huge count
// and let compare() throw. An i equal to the size is fine and matches no non-empty string.
bool At(std::string_view text, size_t i, std::string_view what) {
  return text.size() - i >= what.size() && text.compare(i, what.size(), what) == 0;
}

// Gives the index of the '\n' itself, not the byte after it, so callers emit the break as its own
// piece. On a last line without a break it gives text.size(), and their usual step to e + 1 then
// ends their loops.
size_t EndOfLine(std::string_view text, size_t i) {
  const size_t nl = text.find('\n', i);
  return nl == std::string_view::npos ? text.size() : nl;
}

// Scans text[begin, end) with another scanner, shifting its pieces.
void Embed(const Scanner& scanner, std::string_view text, size_t begin, size_t end,
           PieceSink& sink) {
  // The inner scanner counts from 0 in its own substring, so each piece is moved by begin. Going
  // through the caller's sink also lets the first inner piece join the one before it when the
  // types match.
  std::vector<ScanPiece> inner;
  scanner.Scan(text.substr(begin, end - begin), inner);
  for (const ScanPiece& p : inner) sink.Add(p.type, begin + p.begin, begin + p.end);
}

// White space up to and including line breaks.
size_t Blank(std::string_view text, size_t i, PieceSink& sink) {
  // IsSpace leaves out '\n', which is why it is tested separately here. If nothing blank stands at
  // i, the sink drops the empty piece and i comes back unchanged.
  size_t j = i;
  while (j < text.size() && (IsSpace(text[j]) || text[j] == '\n')) j++;
  sink.Add(T::kWhitespace, i, j);
  return j;
}

// A quoted string from i (the opening quote) to the closing one; backslash
// escapes; stops before a line break when single_line.
size_t Quoted(std::string_view text, size_t i, bool single_line) {
  // Returns the index past the closing quote, or text.size() when the string is not closed. For
  // "a\"b" the backslash at 2 moves j to 4, the quote at 5 matches, and the result is 6.
  const char q = text[i];
  size_t j = i + 1;
  while (j < text.size()) {
    if (text[j] == '\\' && j + 1 < text.size()) {
      // The backslash stays in the string but the line break does not, so a caller that works line
      // by line gets an end no further than its line end.
      if (single_line && text[j + 1] == '\n') return j + 1;
      j += 2;
      continue;
    }
    if (text[j] == q) return j + 1;
    if (single_line && text[j] == '\n') return j;
    j++;
  }
  return j;
}

bool IsCssIdentByte(unsigned char c) { return IsIdentByte(c) || c == '-'; }

// One loop driven by two pieces of state: depth tells selectors (0) from declarations, and
// in_value tells a property name from its value. Comments, strings, braces, ';' and at-words are
// handled before that state is consulted, so they read the same everywhere.
class Css final : public Scanner {
 public:
  void Scan(std::string_view text, std::vector<ScanPiece>& out) const override {
    PieceSink sink(out);
    const size_t n = text.size();
    int depth = 0;          // open braces
    bool in_value = false;  // after a property's ':'
    size_t i = 0;
    while (i < n) {
      const unsigned char c = text[i];
      if (IsSpace(c) || c == '\n') {
        i = Blank(text, i, sink);
        continue;
      }
      if (At(text, i, "/*")) {
        const size_t e = text.find("*/", i + 2);
        const size_t end = e == std::string_view::npos ? n : e + 2;
        sink.Add(T::kCommentMultiline, i, end);
        i = end;
        continue;
      }
      if (c == '"' || c == '\'') {
        const size_t e = Quoted(text, i, false);
        sink.Add(T::kStringDouble, i, e);
        i = e;
        continue;
      }
      if (c == '{') {
        depth++;
        in_value = false;
        sink.Add(T::kPunctuation, i, i + 1);
        i++;
        continue;
      }
      if (c == '}') {
        // A stray '}' must not push depth below 0, or the depth == 0 test for selectors would fail
        // for the text that follows.
        if (depth > 0) depth--;
        // The last declaration of a block may lack its ';', so the brace has to end the value as
        // well.
        in_value = false;
        sink.Add(T::kPunctuation, i, i + 1);
        i++;
        continue;
      }
      if (c == ';') {
        in_value = false;
        sink.Add(T::kPunctuation, i, i + 1);
        i++;
        continue;
      }
      if (c == '@' && i + 1 < n && IsIdentStart(text[i + 1])) {
        size_t j = i + 1;
        while (j < n && IsCssIdentByte(text[j])) j++;
        sink.Add(T::kKeyword, i, j);
        i = j;
        continue;
      }
      if (depth == 0) {  // a selector
        if (IsIdentStart(c)) {
          size_t j = i;
          while (j < n && IsCssIdentByte(text[j])) j++;
          sink.Add(T::kNameTag, i, j);
          i = j;
        } else if ((c == '.' || c == '#' || c == ':') && i + 1 < n &&
                   (IsIdentStart(text[i + 1]) || text[i + 1] == ':')) {
          // Takes the whole run of colons as one piece, so "::before" gives "::" and then "before"
          // as a decorator name. The type of the name depends on the first byte: '.', '#' or ':'.
          size_t j = i + 1;
          while (j < n && text[j] == ':') j++;
          sink.Add(T::kPunctuation, i, j);
          const size_t a = j;
          while (j < n && IsCssIdentByte(text[j])) j++;
          sink.Add(c == '.'   ? T::kNameClass
                   : c == '#' ? T::kNameNamespace
                              : T::kNameDecorator,
                   a, j);
          i = j;
        } else if (c == ',' || c == '>' || c == '+' || c == '~' || c == '*' || c == '=') {
          sink.Add(T::kOperator, i, i + 1);
          i++;
        } else {
          sink.Add(T::kPunctuation, i, i + 1);
          i++;
        }
        continue;
      }
      // Inside a block: "property: value;".
      if (!in_value) {
        // A leading '-' is accepted so that names such as "--gap" or "-webkit-flex" are one word.
        if (IsIdentStart(c) || c == '-') {
          size_t j = i;
          while (j < n && IsCssIdentByte(text[j])) j++;
          sink.Add(T::kKeyword, i, j);
          i = j;
        } else {
          // This is the only switch into value mode. It lasts until ';' or a brace, so a second
          // ':' inside a value is plain punctuation.
          if (c == ':') in_value = true;
          sink.Add(T::kPunctuation, i, i + 1);
          i++;
        }
        continue;
      }
      // A '#' in a selector was dealt with in the depth == 0 branch, so here it can only start a
      // colour. It needs one hex digit after it, else it falls through to punctuation.
      if (c == '#' && i + 1 < n && std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
        size_t j = i + 1;
        while (j < n && std::isxdigit(static_cast<unsigned char>(text[j]))) j++;
        sink.Add(T::kNumberHex, i, j);
        i = j;
        continue;
      }
      if (IsDigit(c) || (c == '.' && i + 1 < n && IsDigit(text[i + 1])) ||
          (c == '-' && i + 1 < n && IsDigit(text[i + 1]))) {
        size_t j = i + 1;
        // A number may hold one dot, and a leading dot uses it up. "1.5em" gives the float "1.5"
        // and the unit "em", while ".5.5" is read as two floats.
        bool dot = c == '.';
        while (j < n && (IsDigit(text[j]) || (!dot && text[j] == '.'))) {
          if (text[j] == '.') dot = true;
          j++;
        }
        sink.Add(dot ? T::kNumberFloat : T::kNumberInteger, i, j);
        // The unit is letters or '%', as in "50%". For a bare number u equals j and the sink drops
        // the empty piece.
        size_t u = j;
        while (u < n && (std::isalpha(static_cast<unsigned char>(text[u])) || text[u] == '%')) u++;
        sink.Add(T::kKeywordType, j, u);
        i = u;
        continue;
      }
      if (IsIdentStart(c) || c == '-') {
        size_t j = i;
        while (j < n && IsCssIdentByte(text[j])) j++;
        // Only a '(' directly after the word makes it a function: "rgb(" is one, while "red" is a
        // constant.
        sink.Add(j < n && text[j] == '(' ? T::kNameFunction : T::kKeywordConstant, i, j);
        i = j;
        continue;
      }
      if (c == '!') {
        size_t j = i + 1;
        while (j < n && IsIdentByte(text[j])) j++;
        sink.Add(T::kCommentPreproc, i, j);
        i = j;
        continue;
      }
      // Takes exactly one byte for whatever no branch above claimed, which keeps the loop moving
      // on any input.
      sink.Add(c == '/' || c == '*' || c == '+' || c == '=' ? T::kOperator : T::kPunctuation, i,
               i + 1);
      i++;
    }
  }
};

// Works token by token and does not check nesting or commas. Bytes and words that cannot belong to
// JSON become kError pieces and the scan goes on after them.
class Json final : public Scanner {
 public:
  void Scan(std::string_view text, std::vector<ScanPiece>& out) const override {
    PieceSink sink(out);
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
      const unsigned char c = text[i];
      if (IsSpace(c) || c == '\n') {
        i = Blank(text, i, sink);
        continue;
      }
      if (c == '"') {
        const size_t e = Quoted(text, i, false);
        // A string is a key when the next non-blank byte is ':', so the scan looks ahead over
        // blanks and line breaks. Those blanks are not consumed: i is set to e, and the next round
        // emits them.
        size_t k = e;
        while (k < n && (IsSpace(text[k]) || text[k] == '\n')) k++;
        sink.Add(k < n && text[k] == ':' ? T::kNameTag : T::kStringDouble, i, e);
        i = e;
        continue;
      }
      if (IsDigit(c) || c == '-') {
        TokenType type;
        // ScanNumber is given the first digit, not the sign, but the piece starts at i, so "-12"
        // is one number. A '-' without a digit after it falls through to the last branch and
        // becomes an error byte.
        size_t s = c == '-' ? i + 1 : i;
        if (s < n && IsDigit(text[s])) {
          const size_t e = ScanNumber(text, s, &type);
          sink.Add(type, i, e);
          i = e;
          continue;
        }
      }
      if (IsIdentStart(c)) {
        size_t j = i;
        while (j < n && IsIdentByte(text[j])) j++;
        const std::string_view w = text.substr(i, j - i);
        // Just these three lower-case words are constants; another bare word, such as "True", is
        // an error as a whole rather than byte by byte.
        sink.Add(w == "true" || w == "false" || w == "null" ? T::kKeywordConstant : T::kError, i,
                 j);
        i = j;
        continue;
      }
      sink.Add(c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':'
                   ? T::kPunctuation
                   : T::kError,
               i, i + 1);
      i++;
    }
  }
};

// Each line is read on its own as indent, optional document marker, dashes, optional key, then
// values. No state passes from one line to the next.
class Yaml final : public Scanner {
 public:
  void Scan(std::string_view text, std::vector<ScanPiece>& out) const override {
    PieceSink sink(out);
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
      // One line at a time.
      const size_t e = EndOfLine(text, i);
      // SkipSpaces does not cross a line break, so j <= e holds from here on.
      size_t j = SkipSpaces(text, i);
      sink.Add(T::kWhitespace, i, j);
      if (At(text, j, "---") || At(text, j, "...")) {
        sink.Add(T::kNameNamespace, j, j + 3);
        j += 3;
      }
      // A dash is a list marker only before a blank or the line end, so "-5" is left as a scalar.
      // The loop handles lists in lists: "- - a" gives two markers.
      while (j < e && text[j] == '-' && (j + 1 == e || IsSpace(text[j + 1]))) {
        sink.Add(T::kPunctuation, j, j + 1);
        const size_t k = SkipSpaces(text, j + 1);
        sink.Add(T::kWhitespace, j + 1, k);
        j = k;
      }
      // "key:" at the start of the content.
      if (j < e && text[j] != '#' && text[j] != '"' && text[j] != '\'' && text[j] != '{' &&
          text[j] != '[') {
        // A ':' ends a key only before a blank or the line end. In "at: 12:30" the key is "at",
        // and "12:30" stays whole as the value. Reaching '#' or the line end first means the line
        // has no key, and j stays where it was.
        size_t k = j;
        while (k < e && !(text[k] == ':' && (k + 1 == e || IsSpace(text[k + 1]))) && text[k] != '#')
          k++;
        if (k < e && text[k] == ':') {
          sink.Add(T::kNameTag, j, k);
          sink.Add(T::kPunctuation, k, k + 1);
          j = k + 1;
        }
      }
      // The value.
      while (j < e) {
        const unsigned char c = text[j];
        if (IsSpace(c)) {
          const size_t k = SkipSpaces(text, j);
          sink.Add(T::kWhitespace, j, k);
          j = k;
          continue;
        }
        if (c == '#') {
          sink.Add(T::kCommentSingle, j, e);
          j = e;
          break;
        }
        if (c == '"' || c == '\'') {
          // The single-line mode matters here: an unclosed quote stops at the line break, so k <=
          // e holds and the next line is scanned afresh.
          const size_t k = Quoted(text, j, true);
          sink.Add(T::kString, j, k);
          j = k;
          continue;
        }
        if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == '|' || c == '>') {
          sink.Add(T::kPunctuation, j, j + 1);
          j++;
          continue;
        }
        // An anchor "&base" becomes a label and an alias "*base" a variable. A lone '&' or '*'
        // before a blank or the line end is read as a scalar instead.
        if ((c == '&' || c == '*') && j + 1 < e && !IsSpace(text[j + 1])) {
          size_t k = j + 1;
          while (k < e && !IsSpace(text[k])) k++;
          sink.Add(c == '&' ? T::kNameLabel : T::kNameVariable, j, k);
          j = k;
          continue;
        }
        // A plain scalar runs to a comment or the end of the line.
        size_t k = j;
        while (k < e && !(text[k] == '#' && IsSpace(text[k - 1]))) k++;
        // Blanks at the end are left out of the scalar and emitted by the next round. In "a #b"
        // the scalar is "a", then come a space and a comment; in "a#b" the '#' has no blank before
        // it and stays in the scalar. Since text[j] is not blank, v ends above j and the loop
        // advances.
        size_t v = k;
        while (v > j && IsSpace(text[v - 1])) v--;
        sink.Add(T::kLiteral, j, v);
        j = v;
      }
      // A last line without a break has e == n, so no piece is added and i becomes n + 1, which
      // ends the loop.
      if (e < n) sink.Add(T::kWhitespace, e, e + 1);
      i = e + 1;
    }
  }
};

// Handles block structure at the start of each line (fence, heading, list marker, quote) and
// passes what is left of the line to Inline. A fenced block is the one construct here that spans
// lines.
class Markdown final : public Scanner {
 public:
  void Scan(std::string_view text, std::vector<ScanPiece>& out) const override {
    PieceSink sink(out);
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
      const size_t e = EndOfLine(text, i);
      size_t j = SkipSpaces(text, i);
      if (At(text, j, "```")) {
        // A fenced block: the fences and everything between them.
        size_t k = e;
        // Stays at n when no closing fence is found, so an unclosed block takes the rest of the
        // text.
        size_t end = n;
        while (k < n) {
          // k sits on a line end, so a is the start of the next line. It can equal n after a final
          // break, hence the a < n test. For "```\nx\n```\n" the lines start at 4 and 6, the
          // second is a fence, and end becomes 9.
          const size_t a = k + 1;
          const size_t le = EndOfLine(text, a);
          if (a < n && At(text, SkipSpaces(text, a), "```")) {
            end = le;
            break;
          }
          k = le;
        }
        // The piece starts at i, not j, so it covers the indent, the opening fence with any
        // language name after it, and the closing line.
        sink.Add(T::kStringBacktick, i, end);
        if (end < n) sink.Add(T::kWhitespace, end, end + 1);
        i = end + 1;
        continue;
      }
      sink.Add(T::kWhitespace, i, j);
      if (j < e && text[j] == '#') {
        size_t h = j;
        while (h < e && text[h] == '#') h++;
        // One '#' is a heading and more are a subheading; no blank is required after them. The
        // line is taken whole and j = e leaves nothing for Inline, so marks inside a heading are
        // not told apart.
        sink.Add(h - j == 1 ? T::kGenericHeading : T::kGenericSubheading, j, e);
        j = e;
      } else if (j < e && (text[j] == '-' || text[j] == '*' || text[j] == '+') && j + 1 < e &&
                 text[j + 1] == ' ') {
        // Only the marker is taken. The blank that must follow it keeps a line starting with
        // "*word*" out of this branch, so that Inline can read it as emphasis.
        sink.Add(T::kKeyword, j, j + 1);
        j++;
      } else if (j < e && text[j] == '>') {
        sink.Add(T::kKeyword, j, j + 1);
        j++;
      }
      Inline(text, j, e, sink);
      if (e < n) sink.Add(T::kWhitespace, e, e + 1);
      i = e + 1;
    }
  }

 private:
  // find() on the line with its last answer remembered per needle, so that
  // many unmatched openers on one line cost one scan, not one each.
  class LineFinder {
   public:
    // Keeps a view, not a copy, so the text must outlive the finder. Positions count from the
    // start of the view handed in.
    explicit LineFinder(std::string_view line) : line_(line) {}
    size_t Find(std::string_view needle, size_t from) {
      // The map's std::less<> lets it be searched by string_view directly; a std::string is built
      // only the first time a needle is seen.
      auto it = memo_.find(needle);
      if (it == memo_.end()) it = memo_.emplace(std::string(needle), Memo{}).first;
      Memo& m = it->second;
      // The remembered answer still holds if the new start is not before the old one and the old
      // hit is not before the new start, since no match lies between m.from and m.at. A remembered
      // npos holds for each later start. In "[a [b [c" the first search for "]" reads to the end
      // and the next two are answered at once.
      if (m.valid && from >= m.from && (m.at == std::string_view::npos || m.at >= from))
        return m.at;
      m = {true, from, line_.find(needle, from)};
      return m.at;
    }

   private:
    struct Memo {
      bool valid = false;
      size_t from = 0;
      size_t at = std::string_view::npos;
    };
    std::string_view line_;
    std::map<std::string, Memo, std::less<>> memo_;
  };

  static void Inline(std::string_view text, size_t j, size_t e, PieceSink& sink) {
    // The view is cut at e but starts at 0, so hits are positions in text and cannot lie past the
    // line end.
    LineFinder finder(text.substr(0, e));
    while (j < e) {
      const char c = text[j];
      if (c == '`') {
        // An opener without a partner falls through all the branches and becomes one byte of text;
        // the scan then resumes at the next byte.
        const size_t k = finder.Find("`", j + 1);
        if (k != std::string_view::npos) {
          sink.Add(T::kStringBacktick, j, k + 1);
          j = k + 1;
          continue;
        }
      }
      if (c == '*' || c == '_') {
        // A doubled mark looks only for a doubled partner. In "**a*" there is none, so the first
        // '*' becomes text, and at the next byte "*a*" is found as emphasis.
        const bool strong = j + 1 < e && text[j + 1] == c;
        const std::string_view mark = strong ? text.substr(j, 2) : text.substr(j, 1);
        const size_t k = finder.Find(mark, j + mark.size());
        // The second test refuses an empty span: in "****" the partner is found at 2, right after
        // the opener, so it does not count.
        if (k != std::string_view::npos && k > j + mark.size()) {
          sink.Add(strong ? T::kGenericStrong : T::kGenericEmph, j, k + mark.size());
          j = k + mark.size();
          continue;
        }
      }
      if (c == '[') {
        const size_t close = finder.Find("]", j + 1);
        // The '(' must directly follow the ']'. For "[t](u)" close is 2 and paren is 5, giving "["
        // as text, "t" as a tag, "](" as text, "u" as an attribute and ")" as text. Marks inside
        // the label are not scanned.
        if (close != std::string_view::npos && close + 1 < e && text[close + 1] == '(') {
          const size_t paren = finder.Find(")", close + 2);
          if (paren != std::string_view::npos) {
            sink.Add(T::kText, j, j + 1);
            sink.Add(T::kNameTag, j + 1, close);
            sink.Add(T::kText, close, close + 2);
            sink.Add(T::kNameAttribute, close + 2, paren);
            sink.Add(T::kText, paren, paren + 1);
            j = paren + 1;
            continue;
          }
        }
      }
      if (IsSpace(c)) {
        const size_t k = SkipSpaces(text, j);
        sink.Add(T::kText, j, k);
        j = k;
        continue;
      }
      // Goes byte by byte, but the sink joins neighbours of one type, so a plain run comes out as
      // a single piece.
      sink.Add(T::kText, j, j + 1);
      j++;
    }
  }
};

// Scan handles what lies between tags and leaves each tag to Tag, which returns where to go on.
// For an opening script or style tag that point lies past the body, at its closing tag.
class Html final : public Scanner {
 public:
  void Scan(std::string_view text, std::vector<ScanPiece>& out) const override {
    PieceSink sink(out);
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
      const char c = text[i];
      // Must come before the "<!" test, which would end a comment at its first '>' instead of at
      // "-->".
      if (At(text, i, "<!--")) {
        const size_t e = text.find("-->", i + 4);
        const size_t end = e == std::string_view::npos ? n : e + 3;
        sink.Add(T::kCommentMultiline, i, end);
        i = end;
        continue;
      }
      if (At(text, i, "<!") || At(text, i, "<?")) {
        const size_t e = text.find('>', i);
        const size_t end = e == std::string_view::npos ? n : e + 1;
        sink.Add(T::kCommentPreproc, i, end);
        i = end;
        continue;
      }
      // A '<' before anything else, as in "a < b", is not a tag and is read as text below.
      if (c == '<' && i + 1 < n && (IsIdentStart(text[i + 1]) || text[i + 1] == '/')) {
        i = Tag(text, i, sink);
        continue;
      }
      if (c == '&') {
        size_t j = i + 1;
        while (j < n && (IsIdentByte(text[j]) || text[j] == '#')) j++;
        // An entity needs its ';' and at least one byte of name, so "&lt;" and "&#39;" qualify
        // while "&;" and "a & b" stay text.
        if (j < n && text[j] == ';' && j > i + 1) {
          sink.Add(T::kNameEntity, i, j + 1);
          i = j + 1;
          continue;
        }
      }
      if (c == '\n' || IsSpace(c)) {
        i = Blank(text, i, sink);
        continue;
      }
      // Starts at i + 1 so that a '<' or '&' refused above is consumed; otherwise the loop would
      // stand still on it.
      size_t j = i + 1;
      while (j < n && text[j] != '<' && text[j] != '&' && text[j] != '\n') j++;
      sink.Add(T::kText, i, j);
      i = j;
    }
  }

 private:
  // A tag from its '<'; script and style bodies go to their own scanners.
  static size_t Tag(std::string_view text, size_t i, PieceSink& sink) {
    // The caller has checked that a byte follows the '<', so text[j] below can be read without a
    // bounds test.
    const size_t n = text.size();
    sink.Add(T::kPunctuation, i, i + 1);
    size_t j = i + 1;
    const bool closing = text[j] == '/';
    if (closing) {
      sink.Add(T::kPunctuation, j, j + 1);
      const size_t k = SkipSpaces(text, j + 1);
      sink.Add(T::kWhitespace, j + 1, k);
      j = k;
    }
    const size_t name_begin = j;
    while (j < n && (IsIdentByte(text[j]) || text[j] == '-' || text[j] == ':')) j++;
    std::string name(text.substr(name_begin, j - name_begin));
    // Only this copy is lowered, for the comparison with "script" and "style"; the pieces are
    // offsets into the text and keep its case.
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    sink.Add(T::kNameTag, name_begin, j);
    while (j < n && text[j] != '>') {
      const char c = text[j];
      if (IsSpace(c) || c == '\n') {
        j = Blank(text, j, sink);
      } else if (c == '=') {
        sink.Add(T::kOperator, j, j + 1);
        const size_t k = SkipSpaces(text, j + 1);
        sink.Add(T::kWhitespace, j + 1, k);
        j = k;
        if (j < n && (text[j] == '"' || text[j] == '\'')) {
          const size_t e = Quoted(text, j, false);
          sink.Add(T::kString, j, e);
          j = e;
        } else {
          // An unquoted value runs to a blank or '>', so a '/' belongs to it: "href=/a/b" gives
          // one string "/a/b".
          size_t e = j;
          while (e < n && !IsSpace(text[e]) && text[e] != '\n' && text[e] != '>') e++;
          sink.Add(T::kString, j, e);
          j = e;
        }
      } else if (c == '/') {
        sink.Add(T::kPunctuation, j, j + 1);
        j++;
      } else {
        size_t e = j;
        while (e < n && !IsSpace(text[e]) && text[e] != '\n' && text[e] != '=' && text[e] != '>' &&
               text[e] != '/')
          e++;
        if (e == j) e++;
        sink.Add(T::kNameAttribute, j, e);
        j = e;
      }
    }
    // The text ended inside the tag. Returning here avoids emitting a '>' that is not there.
    if (j >= n) return n;
    sink.Add(T::kPunctuation, j, j + 1);
    j++;
    // The closing test keeps "</script>" from being taken for the start of another body.
    if (!closing && (name == "script" || name == "style")) {
      const std::string end_tag = "</" + name;
      size_t e = j;
      for (;;) {
        e = text.find("</", e);
        if (e == std::string_view::npos) {
          e = n;
          break;
        }
        // Case is ignored, so "</SCRIPT" also ends the body. Other "</" sequences in it, such as
        // "</b" in a script string, are stepped over; with no end tag the body runs to n.
        std::string probe(text.substr(e, end_tag.size()));
        for (char& ch : probe) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (probe == end_tag) break;
        e += 2;
      }
      // The pointer is dereferenced without a test, so ScannerFor has to know the name
      // "JavaScript".
      const Scanner* inner = name == "style" ? &CssScanner() : ScannerFor("JavaScript");
      Embed(*inner, text, j, e, sink);
      // e is at the '<' of the end tag, which is not consumed here; Scan meets it next and calls
      // Tag again for it.
      j = e;
    }
    return j;
  }
};

// Bash: words are plain text; keywords, builtins, variables, quoting,
// substitutions and here-documents are told apart.
class Shell final : public Scanner {
 public:
  Shell() {
    // The lists hold views of string literals, which last as long as the program, so nothing has
    // to be copied.
    for (std::string_view w :
         {"if", "fi", "else", "while", "do", "done", "for", "then", "return", "function", "case",
          "select", "break", "continue", "until", "esac", "elif", "in"}) {
      keywords_.push_back(w);
    }
    for (std::string_view w :
         {"alias",    "bg",      "bind",    "builtin",  "caller", "cd",      "command", "compgen",
          "complete", "declare", "dirs",    "disown",   "echo",   "enable",  "eval",    "exec",
          "exit",     "export",  "false",   "fc",       "fg",     "getopts", "hash",    "help",
          "history",  "jobs",    "kill",    "let",      "local",  "logout",  "popd",    "printf",
          "pushd",    "pwd",     "read",    "readonly", "set",    "shift",   "shopt",   "source",
          "suspend",  "test",    "time",    "times",    "trap",   "true",    "type",    "typeset",
          "ulimit",   "umask",   "unalias", "unset",    "wait"}) {
      builtins_.push_back(w);
    }
  }

  void Scan(std::string_view text, std::vector<ScanPiece>& out) const override {
    PieceSink sink(out);
    const size_t n = text.size();
    bool word_start = true;  // the next word is in command position
    std::string heredoc;
    size_t i = 0;
    // Tested only at offset 0 and before the loop, because further on a '#' starts an ordinary
    // comment.
    if (At(text, 0, "#!")) {
      i = EndOfLine(text, 0);
      sink.Add(T::kCommentHashbang, 0, i);
    }
    while (i < n) {
      const unsigned char c = text[i];
      if (c == '\n') {
        sink.Add(T::kWhitespace, i, i + 1);
        i++;
        word_start = true;
        // The body starts on the line after the "<<" word, so that word waits in heredoc while the
        // rest of the command line is scanned as usual. In "cat <<EOF\nhi\nEOF\n" the break at 9
        // starts the search at 10, the line at 13 matches, and end is 16.
        if (!heredoc.empty()) {
          size_t j = i;
          size_t end = n;
          while (j < n) {
            const size_t le = EndOfLine(text, j);
            size_t a = SkipSpaces(text, j);
            // Leading blanks are skipped and the remainder must equal the word exactly, so "EOF;"
            // does not end the body. If no line matches, the body runs to the end of the text.
            if (text.substr(a, le - a) == heredoc) {
              end = le;
              break;
            }
            j = le + 1;
          }
          sink.Add(T::kString, i, end);
          i = end;
          // Without this the next line break would start another search for the same word.
          heredoc.clear();
        }
        continue;
      }
      if (IsSpace(c)) {
        const size_t j = SkipSpaces(text, i);
        sink.Add(T::kWhitespace, i, j);
        i = j;
        continue;
      }
      if (c == '#') {
        const size_t e = EndOfLine(text, i);
        sink.Add(T::kCommentSingle, i, e);
        i = e;
        continue;
      }
      if (At(text, i, "<<") && !At(text, i, "<<<")) {
        // The word is stored without '-' or quotes, as that is how it stands on the closing line.
        // For <<-'EOF' the word starts at i + 4 and ends at i + 7, and the piece ends at i + 8,
        // after the quote. With no word after "<<", this falls through and '<' becomes text.
        size_t j = i + 2;
        if (j < n && text[j] == '-') j++;
        const bool quoted = j < n && (text[j] == '\'' || text[j] == '"');
        const size_t a = quoted ? j + 1 : j;
        size_t b = a;
        while (b < n && IsIdentByte(text[b])) b++;
        if (b > a) {
          heredoc.assign(text.substr(a, b - a));
          const size_t end = quoted && b < n ? b + 1 : b;
          sink.Add(T::kString, i, end);
          i = end;
          continue;
        }
      }
      if (c == '"') {
        i = DoubleQuoted(text, i, sink);
        word_start = false;
        continue;
      }
      if (c == '\'') {
        // Shell single quotes know no escapes, so the next quote ends the string even after a
        // backslash; Quoted would not fit here.
        const size_t e = text.find('\'', i + 1);
        const size_t end = e == std::string_view::npos ? n : e + 1;
        sink.Add(T::kStringSingle, i, end);
        i = end;
        word_start = false;
        continue;
      }
      if (c == '`') {
        const size_t e = text.find('`', i + 1);
        const size_t end = e == std::string_view::npos ? n : e + 1;
        sink.Add(T::kStringBacktick, i, end);
        i = end;
        continue;
      }
      if (c == '$') {
        i = Dollar(text, i, sink);
        word_start = false;
        continue;
      }
      // Has to come before the single ')' test, which would split the closer of "$((" into two
      // punctuation bytes.
      if (At(text, i, "))")) {
        sink.Add(T::kKeyword, i, i + 2);
        i += 2;
        continue;
      }
      // Tested before '&' and '|' alone, for the same reason.
      if (At(text, i, "&&") || At(text, i, "||")) {
        sink.Add(T::kOperator, i, i + 2);
        i += 2;
        word_start = true;
        continue;
      }
      if (c == '[' || c == ']' || c == '=' || c == '!' || c == '+' || c == '-' || c == '*' ||
          c == '/' || c == '%') {
        // One of these bytes starts a word when a byte other than a blank, line break or digit
        // follows. So "-1" gives an operator and then a number, while "- x" gives a lone operator.
        if ((c == '-' || c == '+' || c == '*' || c == '/' || c == '%') && i + 1 < n &&
            !IsSpace(text[i + 1]) && text[i + 1] != '\n' && !IsDigit(text[i + 1])) {
          i = Word(text, i, sink, &word_start);  // "-n", "*.c", "/usr/bin"
          continue;
        }
        sink.Add(T::kOperator, i, i + 1);
        i++;
        continue;
      }
      if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '{' || c == '}') {
        sink.Add(T::kPunctuation, i, i + 1);
        i++;
        word_start = true;
        continue;
      }
      if (c == '<' || c == '>') {
        sink.Add(T::kText, i, i + 1);
        i++;
        continue;
      }
      i = Word(text, i, sink, &word_start);
    }
  }

 private:
  static bool IsWordByte(unsigned char c) {
    // Bytes that have a branch of their own in Scan end a word, but '-', '/', '+', '*', '%' and
    // '!' do not, so "a-b" and "x/y" remain whole.
    return !(IsSpace(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
             c == '<' || c == '>' || c == '"' || c == '\'' || c == '`' || c == '$' || c == '=' ||
             c == '[' || c == ']' || c == '{' || c == '}' || c == '#');
  }

  size_t Word(std::string_view text, size_t i, PieceSink& sink, bool* word_start) const {
    const size_t n = text.size();
    // The first byte is taken without a test, so a call consumes at least one byte and Scan cannot
    // stall.
    size_t j = i + 1;
    while (j < n && IsWordByte(text[j])) j++;
    const std::string_view w = text.substr(i, j - i);
    // "name=" is an assignment, and the value is left to Scan. The test on the first byte keeps
    // "--opt=1" out: "--opt" is then text and the '=' is emitted by Scan.
    if (j < n && text[j] == '=' && IsIdentStart(text[i])) {
      sink.Add(T::kNameVariable, i, j);
      sink.Add(T::kOperator, j, j + 1);
      return j + 1;
    }
    bool all_digits = true;
    for (char ch : w) all_digits = all_digits && IsDigit(ch);
    TokenType type = T::kText;
    if (all_digits) {
      type = T::kNumber;
    } else if (Has(keywords_, w)) {
      // Keywords need no particular byte after them, so "done;" counts. A builtin does, so "echo"
      // in "echo;" remains plain text.
      type = T::kKeyword;
    } else if (Has(builtins_, w) && j < n &&
               (IsSpace(text[j]) || text[j] == '\n' || text[j] == ')' || text[j] == '`')) {
      type = T::kNameBuiltin;
    }
    sink.Add(type, i, j);
    *word_start = type == T::kKeyword;
    return j;
  }

  static bool Has(const std::vector<std::string_view>& list, std::string_view w) {
    for (std::string_view x : list) {
      if (x == w) return true;
    }
    return false;
  }

  // "$name", "$1", "${...}", "$(...", "$((...".
  static size_t Dollar(std::string_view text, size_t i, PieceSink& sink) {
    const size_t n = text.size();
    // The longer opener is tested first, since "$(" also matches it. For both, only the opener is
    // taken and Scan reads the contents as ordinary commands.
    if (At(text, i, "$((")) {
      sink.Add(T::kKeyword, i, i + 3);
      return i + 3;
    }
    if (At(text, i, "$(")) {
      sink.Add(T::kKeyword, i, i + 2);
      return i + 2;
    }
    if (At(text, i, "${")) {
      // A parameter expansion: words are variables, ":-" a keyword, the
      // rest punctuation, to the closing brace.
      sink.Add(T::kStringInterpol, i, i + 2);
      size_t j = i + 2;
      // Stops at the first '}' or at a line break, so a missing brace costs one line at most.
      // "${x:-1}" gives "${", "x", ":-", "1" and "}", with "1" typed as a variable like other
      // words.
      while (j < n && text[j] != '}' && text[j] != '\n') {
        if (At(text, j, ":-")) {
          sink.Add(T::kKeyword, j, j + 2);
          j += 2;
        } else if (IsIdentByte(text[j])) {
          size_t k = j;
          while (k < n && IsIdentByte(text[k])) k++;
          sink.Add(T::kNameVariable, j, k);
          j = k;
        } else {
          sink.Add(T::kPunctuation, j, j + 1);
          j++;
        }
      }
      if (j < n && text[j] == '}') {
        sink.Add(T::kStringInterpol, j, j + 1);
        j++;
      }
      return j;
    }
    size_t j = i + 1;
    // A special or positional parameter is one byte long, so "$10" is "$1" followed by "0". Taking
    // "$#" here also keeps its '#' from being read as a comment.
    if (j < n && (IsDigit(text[j]) || text[j] == '@' || text[j] == '#' || text[j] == '?' ||
                  text[j] == '*' || text[j] == '$' || text[j] == '!' || text[j] == '-')) {
      j++;
    } else {
      while (j < n && IsIdentByte(text[j])) j++;
    }
    // A '$' with no name after it, as before a blank, is plain text.
    sink.Add(j > i + 1 ? T::kNameVariable : T::kText, i, j);
    return j;
  }

  static size_t DoubleQuoted(std::string_view text, size_t i, PieceSink& sink) {
    const size_t n = text.size();
    sink.Add(T::kStringDouble, i, i + 1);
    size_t j = i + 1;
    // seg marks the start of literal text not yet emitted. In "a$b" the 'a' is flushed at the '$',
    // Dollar emits "$b" and returns 4, and the closing quote is flushed from there.
    size_t seg = j;
    while (j < n) {
      const char ch = text[j];
      // Skipping two bytes keeps an escaped quote from ending the string and an escaped '$' from
      // starting a variable.
      if (ch == '\\' && j + 1 < n) {
        j += 2;
        continue;
      }
      if (ch == '"') {
        sink.Add(T::kStringDouble, seg, j + 1);
        return j + 1;
      }
      // Dollar is called only before a name, digit or '{'. A "$(" inside the quotes therefore
      // stays string text, and so does a '$' before the closing quote.
      if (ch == '$' && j + 1 < n &&
          (IsIdentStart(text[j + 1]) || text[j + 1] == '{' || IsDigit(text[j + 1]))) {
        sink.Add(T::kStringDouble, seg, j);
        j = Dollar(text, j, sink);
        seg = j;
        continue;
      }
      j++;
    }
    // The string was never closed: what is pending goes out as string text up to the end of the
    // input.
    sink.Add(T::kStringDouble, seg, n);
    return n;
  }

  std::vector<std::string_view> keywords_;
  std::vector<std::string_view> builtins_;
};

}  // namespace

const Scanner& HtmlScanner() {
  // Built on the first call and shared by each later one, with C++ ensuring a single
  // initialisation even if threads arrive together. Sharing works because Scan is const and keeps
  // its progress in locals; a scanner with mutable members would break that. The accessors below
  // rely on the same rule.
  static const Html scanner;
  return scanner;
}
const Scanner& CssScanner() {
  static const Css scanner;
  return scanner;
}
const Scanner& JsonScanner() {
  static const Json scanner;
  return scanner;
}
const Scanner& YamlScanner() {
  static const Yaml scanner;
  return scanner;
}
const Scanner& MarkdownScanner() {
  static const Markdown scanner;
  return scanner;
}
const Scanner& ShellScanner() {
  // The constructor fills the two word lists once; after that they are only read.
  static const Shell scanner;
  return scanner;
}

}  // namespace vorlan::langmap::internal
