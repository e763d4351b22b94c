// Literals a regular expression's matches must contain, and the byte-scan
// that finds them.
//
// RequiredLiterals reads a pattern (RE2 syntax, as the search compiles it:
// case-sensitive, never across a newline) and works out a small set of
// strings such that every match contains at least one of them. When the
// pattern is nothing but a finite set of strings with no condition on what
// surrounds them ("EHWPOISON|SIGXCPU"), the set is exact: a line holds a
// match exactly when it holds one of the strings, and the regular expression
// need not run at all. Anything the reader does not understand gives no set,
// so the search falls back to the regular expression alone; a set is only
// ever given when it is certain.
//
// Case-insensitive parts are expanded into their case variants, including
// the two non-ASCII letters that fold to ASCII ones (U+212A KELVIN SIGN with
// k, U+017F LONG S with s); a non-ASCII letter under (?i) counts as unknown.
//
// FindLiteral finds a needle by memchr on its least common byte, then
// compares it whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::ggrep::native {

struct LiteralSet {
  std::vector<std::string> needles;  // sorted, distinct, none empty, no newline
  bool exact = false;                // a needle's presence is a match (no regex needed)
};

std::optional<LiteralSet> RequiredLiterals(std::string_view pattern);

// How common a byte is in source code and prose: 0 for the rarest.
int ByteCommonness(unsigned char c);

// A needle with the index of the byte memchr looks for.
struct Needle {
  std::string text;
  size_t rare_at = 0;
};
Needle MakeNeedle(std::string text);

// The offset of the first occurrence of needle (not empty) starting at or
// after from in data[0, size), or npos.
size_t FindLiteral(const char* data, size_t size, size_t from, const Needle& needle);

}  // namespace vorlan::ggrep::native
