// For the tests that read the tree's own C++ sources (spawn sites, disk
// sites, layering): the code of a file without its comments and literals, so
// that a word in a comment, a message or an embedded fixture is not taken for
// a call or an include, and which files are tests' own. Header-only; the
// tests of base use it.
#pragma once

#include <cctype>
#include <filesystem>
#include <string>

namespace vorlan::base::testing {

namespace source_text_detail {

inline bool IdentifierChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Where the identifier or number that ends just before `at` starts.
inline size_t TokenStart(const std::string& text, size_t at) {
  size_t start = at;
  while (start > 0 && (IdentifierChar(text[start - 1]) || text[start - 1] == '.')) --start;
  return start;
}

// Whether the R at `at` opens a raw string: R" alone or after an encoding
// prefix (u8R", LR", uR", UR"), not the end of a longer name.
inline bool OpensRawString(const std::string& text, size_t at) {
  if (at + 1 >= text.size() || text[at] != 'R' || text[at + 1] != '"') return false;
  const std::string prefix = text.substr(TokenStart(text, at), at - TokenStart(text, at));
  return prefix.empty() || prefix == "u8" || prefix == "u" || prefix == "U" || prefix == "L";
}

}  // namespace source_text_detail

// The text with comments blanked and every string and character literal
// emptied ("" and ''), line for line: each line break of the text stays, so
// line n of the result is line n of the source. A quote between digits is a
// digit separator (1'000), not a character literal; a plain literal ends at
// its line's end at the latest, so an unclosed one cannot swallow the rest of
// the file.
inline std::string CodeOnly(const std::string& text) {
  using source_text_detail::IdentifierChar;
  std::string out;
  out.reserve(text.size());
  const auto keepBreaks = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < text.size(); ++k) {
      if (text[k] == '\n') out.push_back('\n');
    }
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '/' && next == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      if (i < text.size()) out.push_back('\n');
    } else if (c == '/' && next == '*') {
      const size_t end = text.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? text.size() : end + 2;
      out.push_back(' ');
      keepBreaks(i, stop);
      i = stop - 1;
    } else if (source_text_detail::OpensRawString(text, i)) {
      // R"delim( ... )delim"
      const size_t open = text.find('(', i + 2);
      if (open == std::string::npos) break;
      const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const size_t end = text.find(close, open);
      const size_t stop = end == std::string::npos ? text.size() : end + close.size();
      out += "\"\"";
      keepBreaks(i, stop);
      i = stop - 1;
    } else if (c == '\'' && i > 0 && IdentifierChar(text[i - 1]) &&
               std::isdigit(static_cast<unsigned char>(text[source_text_detail::TokenStart(text, i)])) != 0) {
      out.push_back(c);  // a digit separator
    } else if (c == '"' || c == '\'') {
      ++i;
      while (i < text.size() && text[i] != c && text[i] != '\n') {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') ++i;
        ++i;
      }
      out.push_back(c);
      out.push_back(c);
      if (i < text.size() && text[i] == '\n') out.push_back('\n');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether a file below src/ is a test's own rather than the program's: under
// a testing, testhost or testdata folder, or named for a test, a fixture or
// a fake.
inline bool TestOnlyFile(const std::filesystem::path& rel) {
  for (const auto& part : rel) {
    const std::string p = part.string();
    if (p == "testing" || p == "testhost" || p == "testdata") return true;
  }
  const std::string name = rel.filename().string();
  for (const char* mark : {"test", "fixture", "fake"}) {
    if (name.find(mark) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vorlan::base::testing
