// The text is scanned into statements (table headers and key/value pairs,
// each with the byte range of its lines and of its value), enough to place
// an edit; values are never parsed, only skipped over. The scan is redone
// for each edit, the documents being small.
#include "toml/edit.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/utf8.h"

namespace vorlan::toml {
namespace {

// Finds how two TOML trees differ and carries those differences into a text or a third tree.
// Leaves flattens a tree into a path-to-text map; Changes compares three such maps and emits an
// ordered list of edits. EditText gives these one by one to an Editor, which has a Scanner split
// the current text into statements and then splices bytes at the offsets they hold. Any splice
// makes the offsets stale, so a new scan must come before the next edit. Apply makes the edits on
// a tree instead, without a scan.
constexpr std::string_view kSectionLeaf = "{section}";

// An inline table fails this test and so is compared and written as one value, while a section is
// descended into.
bool IsSectionTable(const Value& v) { return v.IsTable() && !v.IsInline(); }

// Whether anything was added.
bool CollectLeaves(const Value& table, KeyPath& path, std::map<KeyPath, std::string>& out) {
  // Stays false for a table that is empty or holds only empty sections, and the caller then
  // records no leaf for it. An empty inline table still counts, because it takes the other branch
  // and is written out as a value.
  bool any = false;
  for (const auto& e : table.entries()) {
    path.push_back(e.key);
    if (IsSectionTable(e.value)) {
      if (CollectLeaves(e.value, path, out)) {
        // The children are recorded first, but the map sorts by path, so a reader still meets the
        // section before what is below it.
        out[path] = std::string(kSectionLeaf);
        any = true;
      }
    } else {
      out[path] = FormatInline(e.value);
      any = true;
    }
    // Path is one buffer shared by the whole recursion, so each push needs this pop before the
    // next sibling is visited.
    path.pop_back();
  }
  return any;
}

// A path is a prefix of itself, and the empty path is a prefix of every path. The size test must
// come first, since std::equal is given no end for the path and would read past a shorter one.
bool HasPrefix(const KeyPath& path, const KeyPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

const Value* Find(const Value& doc, const KeyPath& path) {
  // An empty path yields the document itself. A path that leads through something other than a
  // table, such as an array or a number, yields null.
  const Value* at = &doc;
  for (const std::string& key : path) {
    if (!at->IsTable()) return nullptr;
    at = at->Find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// ---- the scan ----

struct Statement {
  enum class Kind { kTable, kArrayTable, kKeyValue };
  Kind kind = Kind::kKeyValue;
  KeyPath section;  // a header's own path; for a pair, the header above it
  KeyPath key;      // a pair's dotted key, below its section
  bool under_array = false;  // the section is (inside) an [[array]] entry
  size_t begin = 0;          // start of its first line
  size_t value_begin = 0, value_end = 0;
  size_t end = 0;  // past the line end of its last line

  // The path from the top of the document: "b.c = 1" under [a] gives {a, b, c}. A header has an
  // empty key, so its result is just its section.
  KeyPath Full() const {
    KeyPath p = section;
    p.insert(p.end(), key.begin(), key.end());
    return p;
  }
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  base::Result<std::vector<Statement>> Scan() {
    std::vector<Statement> out;
    KeyPath section;
    bool under_array = false;
    std::vector<KeyPath> arrays;  // headers of [[...]] seen so far
    while (true) {
      // Taken before the blanks are skipped, so a statement's range includes its indentation and
      // cutting it leaves no stray spaces behind.
      const size_t line = i_;
      SkipBlanks();
      if (i_ >= s_.size()) break;
      if (AtNewline()) {
        SkipNewline();
        continue;
      }
      if (s_[i_] == '#') {
        SkipComment();
        if (auto r = EndOfLine(); !r) return std::unexpected(r.error());
        continue;
      }
      Statement st;
      st.begin = line;
      if (s_[i_] == '[') {
        // The second bracket must follow the first directly. The closing Take below then asks for
        // the same number, so "[[a]" fails.
        const bool array = i_ + 1 < s_.size() && s_[i_ + 1] == '[';
        i_ += array ? 2 : 1;
        auto path = DottedKey();
        if (!path) return std::unexpected(path.error());
        SkipBlanks();
        if (!Take(array ? "]]" : "]")) return Fail("a table header does not close");
        st.kind = array ? Statement::Kind::kArrayTable : Statement::Kind::kTable;
        st.section = *path;
        section = *path;
        if (array) arrays.push_back(*path);
        // Tested against every [[...]] header so far, not only the latest: after [[a]], the header
        // [a.b] still belongs to an entry of a, while a later [c] does not. Pairs keep the flag of
        // the header above them.
        under_array = std::any_of(arrays.begin(), arrays.end(), [&](const KeyPath& a) { return HasPrefix(section, a); });
      } else {
        auto key = DottedKey();
        if (!key) return std::unexpected(key.error());
        SkipBlanks();
        if (!Take("=")) return Fail("a key has no = after it");
        SkipBlanks();
        st.kind = Statement::Kind::kKeyValue;
        st.section = section;
        st.key = *key;
        st.value_begin = i_;
        if (auto r = Value(); !r) return std::unexpected(r.error());
        // For a bare value this is before any trailing blanks, so replacing the value keeps the
        // spacing in front of a comment on the same line.
        st.value_end = i_;
      }
      st.under_array = under_array;
      SkipBlanks();
      if (i_ < s_.size() && s_[i_] == '#') SkipComment();
      // Runs for headers and pairs alike. It accepts the end of the text too, so the last
      // statement may have an end equal to the text size and no newline before it.
      if (auto r = EndOfLine(); !r) return std::unexpected(r.error());
      st.end = i_;
      out.push_back(std::move(st));
    }
    return out;
  }

 private:
  std::unexpected<base::Error> Fail(std::string_view what) const {
    size_t line = 1;
    // Counts the newlines before the place where the scan stopped, so an unclosed multi-line value
    // is reported at the line it ran to, not where it began. The second bound is needed because
    // skipping an escape can move i_ one past the end.
    for (size_t k = 0; k < i_ && k < s_.size(); ++k) line += s_[k] == '\n';
    return base::Fail("toml edit: line {}: {}", line, what);
  }

  bool AtNewline() const {
    // Reads s_[i_] unchecked, so callers must first know that i_ is inside the text. A carriage
    // return counts only with a line feed right after it.
    return s_[i_] == '\n' || (s_[i_] == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n');
  }
  void SkipNewline() { i_ += s_[i_] == '\r' ? 2 : 1; }
  void SkipBlanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void SkipComment() {
    while (i_ < s_.size() && s_[i_] != '\n' && !(s_[i_] == '\r' && AtNewline())) ++i_;
  }
  bool Take(std::string_view word) {
    // At the very end of the text substr gives an empty view, so the match simply fails; i_ must
    // not be beyond the end, where substr throws.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  base::Result<void> EndOfLine() {
    if (i_ >= s_.size()) return base::Ok();
    if (!AtNewline()) return Fail("text after a value on its line");
    SkipNewline();
    return base::Ok();
  }

  static bool IsBare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  // Blanks around the dots are allowed and dropped. Digits are bare key characters, so "3.14 = 1"
  // has the two-part key {3, 14}. A trailing dot fails, because OneKey must find another key after
  // it.
  base::Result<KeyPath> DottedKey() {
    KeyPath path;
    while (true) {
      SkipBlanks();
      auto key = OneKey();
      if (!key) return std::unexpected(key.error());
      path.push_back(std::move(*key));
      SkipBlanks();
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        continue;
      }
      return path;
    }
  }

  base::Result<std::string> OneKey() {
    if (i_ >= s_.size()) return Fail("a key is missing");
    if (s_[i_] == '"') {
      if (s_.substr(i_, 3) == "\"\"\"") return Fail("a key may not be a multi-line string");
      ++i_;
      return BasicString();
    }
    if (s_[i_] == '\'') {
      if (s_.substr(i_, 3) == "'''") return Fail("a key may not be a multi-line string");
      // Steps over the opening quote first, so from marks the first byte of the key. Literal keys
      // have no escapes and are copied as they stand; '' gives an empty key, which is allowed here
      // but not for a bare key.
      const size_t from = ++i_;
      while (i_ < s_.size() && s_[i_] != '\'' && s_[i_] != '\n') ++i_;
      if (i_ >= s_.size() || s_[i_] != '\'') return Fail("a quoted key does not close");
      // The length is taken before i_ moves, which leaves the closing quote out of the key but
      // puts the scan past it.
      return std::string(s_.substr(from, i_++ - from));
    }
    const size_t from = i_;
    while (i_ < s_.size() && IsBare(s_[i_])) ++i_;
    if (i_ == from) return Fail("a key is missing");
    return std::string(s_.substr(from, i_ - from));
  }

  // After the opening quote: the decoded text, past the closing quote.
  base::Result<std::string> BasicString() {
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      const char c = s_[i_];
      if (c == '\n') return Fail("a quoted key does not close");
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      // A backslash as the last byte leaves the loop with i_ at the end, which the check after the
      // loop turns into a failure.
      if (++i_ >= s_.size()) break;
      const char e = s_[i_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'e': out += '\x1b'; break;
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'x':
        case 'u':
        case 'U': {
          const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          // Checked before any digit is read, so the loop below cannot run past the text.
          if (i_ + digits > s_.size()) return Fail("a short escape in a key");
          char32_t r = 0;
          for (size_t k = 0; k < digits; ++k) {
            const char h = s_[i_ + k];
            int v = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
            if (v < 0) return Fail("a bad escape in a key");
            r = r * 16 + static_cast<char32_t>(v);
          }
          i_ += digits;
          base::AppendRuneUTF8(out, r);
          break;
        }
        default:
          return Fail("a bad escape in a key");
      }
    }
    if (i_ >= s_.size()) return Fail("a quoted key does not close");
    ++i_;
    return out;
  }

  // Past one value; strings, arrays and inline tables by their delimiters,
  // anything else up to the end of the line or a comment.
  base::Result<void> Value() {
    if (i_ >= s_.size()) return Fail("a key has no value");
    const char c = s_[i_];
    if (c == '"' || c == '\'') return String();
    if (c == '[' || c == '{') return Nested();
    // Runs on to the end of the line because a bare value may contain a space, as a date and time
    // can; the trailing blanks are then given back. From "1  # note" only the 1 is taken, and
    // nothing before a comment counts as a missing value.
    const size_t from = i_;
    while (i_ < s_.size() && s_[i_] != '#' && s_[i_] != '\n' && !(s_[i_] == '\r' && AtNewline())) ++i_;
    while (i_ > from && (s_[i_ - 1] == ' ' || s_[i_ - 1] == '\t')) --i_;
    if (i_ == from) return Fail("a key has no value");
    return base::Ok();
  }

  base::Result<void> String() {
    const char q = s_[i_];
    const std::string triple(3, q);
    // Must be tested before the one-line form, which would take the first two quotes for an empty
    // string.
    if (s_.substr(i_, 3) == triple) {
      i_ += 3;
      while (i_ < s_.size()) {
        // Only double-quoted strings have escapes. Skipping both bytes keeps an escaped quote from
        // closing the string; in a single-quoted one the backslash is plain text.
        if (q == '"' && s_[i_] == '\\') {
          i_ += 2;
          continue;
        }
        if (s_.substr(i_, 3) == triple) {
          i_ += 3;
          // Up to two quotes of the text may stand before the closing three.
          for (int extra = 0; extra < 2 && i_ < s_.size() && s_[i_] == q; ++extra) ++i_;
          return base::Ok();
        }
        ++i_;
      }
      return Fail("a multi-line string does not close");
    }
    ++i_;
    while (i_ < s_.size() && s_[i_] != q) {
      if (s_[i_] == '\n') break;
      i_ += q == '"' && s_[i_] == '\\' ? 2 : 1;
    }
    if (i_ >= s_.size() || s_[i_] != q) return Fail("a string does not close");
    ++i_;
    return base::Ok();
  }

  base::Result<void> Nested() {
    // One counter serves both kinds of bracket, and newlines are passed over like any other byte.
    // In [1, {a = "]"}] it goes 1, 2, 1, 0: the bracket in quotes is skipped by String and not
    // counted, as are those in comments.
    int depth = 0;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"' || c == '\'') {
        if (auto r = String(); !r) return r;
        continue;
      }
      if (c == '#') {
        SkipComment();
        continue;
      }
      ++i_;
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth == 0) return base::Ok();
    }
    return Fail("an array or inline table does not close");
  }

  std::string_view s_;
  size_t i_ = 0;
};

// ---- placing edits ----

std::string JoinKey(const KeyPath& path) {
  std::string out;
  for (const std::string& k : path) {
    if (!out.empty()) out += '.';
    out += FormatKey(k);
  }
  return out;
}

class Editor {
 public:
  explicit Editor(std::string text) : text_(std::move(text)) {
    // One CRLF anywhere makes every inserted line end in CRLF.
    newline_ = text_.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  }

  base::Result<void> Do(const Edit& e) {
    // Scanned afresh for each edit, since the previous one moved the offsets. If the scan fails,
    // the text is left as it was.
    auto scanned = Scanner(text_).Scan();
    if (!scanned) return std::unexpected(scanned.error());
    st_ = std::move(*scanned);
    return e.kind == Edit::Kind::kSet ? Set(e.path, FormatInline(e.value)) : Remove(e.path);
  }

  // Moves the text out, so the editor has nothing useful to edit afterwards.
  std::string Take() { return std::move(text_); }

 private:
  bool IsHeader(const Statement& s) const { return s.kind != Statement::Kind::kKeyValue; }

  // A pair or an [[array]] above the path: the path is inside a value or an
  // array entry, where no edit has a clear place.
  base::Result<void> RefuseInsideValue(const KeyPath& path) const {
    for (const Statement& s : st_) {
      // Only a strictly shorter pair counts as being above the path: "a.b = {...}" blocks a.b.c
      // but not a.b itself.
      if (s.kind == Statement::Kind::kKeyValue && s.Full().size() < path.size() && HasPrefix(path, s.Full())) {
        return base::Fail("toml edit: {} is inside the value of {}", JoinKey(path), JoinKey(s.Full()));
      }
      // Has no size test, so the array's own path is refused as well as those below it.
      if (s.kind == Statement::Kind::kArrayTable && HasPrefix(path, s.section)) {
        return base::Fail("toml edit: {} is inside an array of tables", JoinKey(path));
      }
    }
    return base::Ok();
  }

  void Insert(size_t at, std::string line) {
    // The last line may lack its newline; without this one the new pair would be joined to it.
    if (at > 0 && at == text_.size() && text_[at - 1] != '\n') line = newline_ + line;
    text_.insert(at, line);
  }

  // A new section at the end, a blank line before it.
  void AppendSection(const KeyPath& table, const std::string& body) {
    std::string add;
    // Ends an unfinished last line first; the next newline then makes the blank line. An empty
    // text gets neither.
    if (!text_.empty() && text_.back() != '\n') add += newline_;
    if (!text_.empty()) add += newline_;
    add += "[" + JoinKey(table) + "]" + newline_ + body;
    text_ += add;
  }

  base::Result<void> Set(const KeyPath& path, const std::string& value) {
    // Tries places in a fixed order: the existing value, a sibling pair, the table's header, the
    // top level, a dotted key, a new section. The refusal stands before all the inserting steps,
    // as they would otherwise define again a table that is already written as a value.
    for (const Statement& s : st_) {
      if (s.kind == Statement::Kind::kKeyValue && !s.under_array && s.Full() == path) {
        text_.replace(s.value_begin, s.value_end - s.value_begin, value);
        return base::Ok();
      }
    }
    if (auto r = RefuseInsideValue(path); !r) return r;
    // Needs a path that is not empty, which EditText checks before it calls Do.
    const KeyPath table(path.begin(), path.end() - 1);
    const std::string& key = path.back();

    // After the table's last key, written as that key is (indentation and
    // dotted prefix).
    const Statement* last = nullptr;
    for (const Statement& s : st_) {
      // Equal size and a shared table mean a sibling, however its path is split between header and
      // key. There is no break, so the last one in the text wins.
      if (s.kind == Statement::Kind::kKeyValue && !s.under_array && s.Full().size() == path.size() &&
          HasPrefix(s.Full(), table)) {
        last = &s;
      }
    }
    if (last != nullptr) {
      // Keeps the dotted prefix: beside "b.c = 1" under [a], the path a.b.d is written as "b.d".
      KeyPath written(last->key.begin(), last->key.end() - 1);
      written.push_back(key);
      size_t indent = last->begin;
      while (indent < text_.size() && (text_[indent] == ' ' || text_[indent] == '\t')) ++indent;
      Insert(last->end, text_.substr(last->begin, indent - last->begin) + JoinKey(written) + " = " + value + newline_);
      return base::Ok();
    }
    // Right under its header.
    for (const Statement& s : st_) {
      if (s.kind == Statement::Kind::kTable && s.section == table) {
        Insert(s.end, FormatKey(key) + " = " + value + newline_);
        return base::Ok();
      }
    }
    const std::string line = FormatKey(key) + " = " + value + newline_;
    if (table.empty()) {
      // A key of the top level goes before the first header.
      for (const Statement& s : st_) {
        // Below any header the line would belong to that section. The insertion point is the start
        // of a line, so no newline has to go before it.
        if (IsHeader(s)) {
          text_.insert(s.begin, line);
          return base::Ok();
        }
      }
      Insert(text_.size(), line);
      return base::Ok();
    }
    // A table made by the dotted keys of a section above it takes one more
    // dotted key there; a [header] of its own would define it twice.
    for (auto s = st_.rbegin(); s != st_.rend(); ++s) {
      // The section must be shorter than the table, since a dotted key can only reach downwards
      // from its header. The search runs backwards to land after the last such pair.
      if (s->kind != Statement::Kind::kKeyValue || s->under_array || s->section.size() >= table.size() ||
          !HasPrefix(s->Full(), table)) {
        continue;
      }
      // Writes only the part of the table path below the section: with "b.c.d = 1" under [a], the
      // path a.b.e becomes "b.e".
      KeyPath written(table.begin() + static_cast<std::ptrdiff_t>(s->section.size()), table.end());
      written.push_back(key);
      Insert(s->end, JoinKey(written) + " = " + value + newline_);
      return base::Ok();
    }
    AppendSection(table, line);
    return base::Ok();
  }

  base::Result<void> Remove(const KeyPath& path) {
    // A table may be spread over several places, so all matches are gathered: removing a takes
    // [a], [a.b] and a top-level "a.x = 1" together.
    std::vector<std::pair<size_t, size_t>> cut;
    for (size_t k = 0; k < st_.size(); ++k) {
      const Statement& s = st_[k];
      if (!IsHeader(s)) {
        if (HasPrefix(s.Full(), path)) cut.emplace_back(s.begin, s.end);
        continue;
      }
      if (!HasPrefix(s.section, path)) continue;
      // The header and its body up to its last pair; what stands between
      // that and the next header (blank lines, a comment on the next
      // section) stays.
      size_t end = s.end;
      for (size_t j = k + 1; j < st_.size() && !IsHeader(st_[j]); ++j) end = st_[j].end;
      cut.emplace_back(s.begin, end);
    }
    // With no match, this fails only if the path lies inside a value or an array of tables.
    // Removing a key that is simply absent succeeds and changes nothing.
    if (cut.empty()) return RefuseInsideValue(path);
    std::sort(cut.begin(), cut.end());
    std::string out;
    size_t at = 0;
    for (const auto& [from, to] : cut) {
      // A header's range already covers its pairs, which were also gathered on their own. For
      // "[a]" and "x = 1" with their newlines, the cuts are 0 to 10 and 4 to 10; the first moves
      // at to 10 and the second is skipped.
      if (to <= at) continue;
      out.append(text_, at, from > at ? from - at : 0);
      at = std::max(at, to);
    }
    out.append(text_, at, std::string::npos);
    text_ = std::move(out);
    return base::Ok();
  }

  std::string text_;
  std::string newline_;
  // Offsets into text_ as it was at the last scan; they must not be used once text_ has changed.
  std::vector<Statement> st_;
};

// The table at path, made (as sections) where missing.
Value* TableAt(Value& doc, const KeyPath& path) {
  Value* at = &doc;
  for (const std::string& key : path) {
    Value* next = at->Find(key);
    // A value that is not a table is replaced by an empty one, so the walk can go on. The lookup
    // is repeated after Set because next was null or referred to the old value.
    if (next == nullptr || !next->IsTable()) {
      at->Set(key, Value::Table());
      next = at->Find(key);
    }
    at = next;
  }
  return at;
}

void RemoveEntry(Value& doc, const KeyPath& path) {
  if (path.empty()) return;
  const KeyPath parent(path.begin(), path.end() - 1);
  Value* at = &doc;
  for (const std::string& key : parent) {
    at = at->Find(key);
    // A missing parent means there is nothing to remove, so the tree is left alone.
    if (at == nullptr || !at->IsTable()) return;
  }
  if (at->Find(path.back()) == nullptr) return;
  // The table is rebuilt from its other entries and stays inline or a section as it was, since
  // Leaves treats the two differently.
  Value rebuilt = at->IsInline() ? Value::InlineTable() : Value::Table();
  for (const auto& e : at->entries()) {
    if (e.key != path.back()) rebuilt.Set(e.key, e.value);
  }
  *at = std::move(rebuilt);
}

// Whether every leaf of `current` below path is in `known` with the same
// value.
bool OnlyKnown(const std::map<KeyPath, std::string>& current, const std::map<KeyPath, std::string>& known,
               const KeyPath& path) {
  // Paths sort element by element, so a path and everything below it stand together in the map,
  // starting at lower_bound. The entry at the path itself is compared as well.
  for (auto it = current.lower_bound(path); it != current.end() && HasPrefix(it->first, path); ++it) {
    auto k = known.find(it->first);
    if (k == known.end() || k->second != it->second) return false;
  }
  return true;
}

}  // namespace

std::map<KeyPath, std::string> Leaves(const Value& doc) {
  std::map<KeyPath, std::string> out;
  KeyPath path;
  // Anything but a table gives an empty map.
  if (doc.IsTable()) CollectLeaves(doc, path, out);
  return out;
}

std::vector<Edit> Changes(const Value& before, const Value& after, const Value& current) {
  const auto b = Leaves(before);
  const auto a = Leaves(after);
  const auto c = Leaves(current);
  // Used as a sorted set of the paths in before or after. A prefix sorts ahead of longer paths,
  // which puts parents first. A path found only in current is not in it and so gets no edit.
  std::map<KeyPath, bool> paths;
  for (const auto& [p, v] : b) paths[p] = true;
  for (const auto& [p, v] : a) paths[p] = true;

  auto lookup = [](const std::map<KeyPath, std::string>& m, const KeyPath& p) -> const std::string* {
    auto it = m.find(p);
    return it == m.end() ? nullptr : &it->second;
  };
  std::vector<Edit> out;
  std::vector<KeyPath> removed;
  for (const auto& [p, unused] : paths) {
    const std::string* was = lookup(b, p);
    const std::string* now = lookup(a, p);
    // Equal on both sides means no change was asked for, so whatever current holds there is kept.
    if (was != nullptr && now != nullptr && *was == *now) continue;
    if (std::any_of(removed.begin(), removed.end(), [&](const KeyPath& r) { return HasPrefix(p, r); })) continue;
    const std::string* there = lookup(c, p);
    if (now == nullptr) {
      // A table goes whole only when the file holds nothing below it that
      // this copy did not know; else its leaves go one by one.
      if (there != nullptr && *there == kSectionLeaf && !OnlyKnown(c, b, p)) continue;
      if (there != nullptr) out.push_back({Edit::Kind::kRemove, p, Value::Table()});
      removed.push_back(p);
      continue;
    }
    // Current already has the wanted value, for instance because the same change was made there
    // too.
    if (there != nullptr && *there == *now) continue;
    // Not null: now came from the leaves of after, so the path exists in that tree.
    const Value* value = Find(after, p);
    const bool section = *now == kSectionLeaf;
    if (there != nullptr && (*there == kSectionLeaf) != section) {
      out.push_back({Edit::Kind::kRemove, p, Value::Table()});
      removed.push_back(p);
      there = nullptr;
    }
    // A section is made by the edits of its leaves.
    if (!section) out.push_back({Edit::Kind::kSet, p, *value});
  }
  return out;
}

void Apply(Value& doc, const std::vector<Edit>& edits) {
  for (const Edit& e : edits) {
    // An edit without a path is passed over here, whereas EditText fails on it.
    if (e.path.empty()) continue;
    if (e.kind == Edit::Kind::kSet) {
      // Edits are made in list order, and missing parent tables are created on the way, so a new
      // section needs no edit of its own.
      TableAt(doc, KeyPath(e.path.begin(), e.path.end() - 1))->Set(e.path.back(), e.value);
    } else {
      RemoveEntry(doc, e.path);
    }
  }
}

base::Result<std::string> EditText(std::string_view text, const std::vector<Edit>& edits) {
  // Works on a copy, so when an edit fails the caller gets only the error and no half-edited text.
  Editor editor{std::string(text)};
  for (const Edit& e : edits) {
    if (e.path.empty()) return base::Fail("toml edit: an edit names no key");
    if (auto r = editor.Do(e); !r) return std::unexpected(r.error());
  }
  // The last edit's text must scan too.
  std::string out = editor.Take();
  // Each Do scans the text before changing it, so only the result of the last edit is still
  // unscanned here. With no edits at all, this is the one scan the text gets.
  if (auto r = Scanner(out).Scan(); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace vorlan::toml
