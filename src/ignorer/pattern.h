// The patterns of one ignore file, read and matched as git reads and
// matches them (gitignore(5), git's wildmatch with WM_PATHNAME).
//
// Reading (Matcher::Parse): a leading UTF-8 byte-order mark is skipped;
// lines end at "\n", one "\r" before it is dropped; a line whose first byte
// is "#" is a comment; trailing spaces go unless escaped ("a\ " keeps one),
// while tabs and leading blanks stay part of the pattern; "\#" and "\!"
// start a pattern with a literal "#" or "!". A pattern that ends in a lone
// backslash, or holds a "[" that never closes, matches nothing (git's
// wildmatch aborts on both).
//
// Matching: a path is given relative to the folder of the ignore file
// ("src/a.o", never "./src/a.o" or "/src"):
//  - "*" and "?" never match "/"; classes "[a-z]", "[!x]", "[^x]" and the
//    POSIX names ("[[:digit:]]"); "\" escapes the next character;
//  - a pattern with a "/" at its start or inside is anchored to the folder;
//    one without matches the last element of a path at any depth;
//  - "**" between slashes, at the start before one or at the end after one
//    crosses folders; elsewhere it is one "*";
//  - a trailing "/" makes the pattern match folders only;
//  - "!" re-includes what an earlier pattern excluded; the last pattern that
//    matches decides.
// A Matcher judges only the path it is given; that nothing below an
// excluded folder can be re-included is the walker's business.
//
// Threads: a Matcher is immutable once built and may be shared by any
// number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vorlan::ignorer {

enum class Match { kNone, kIgnore, kWhitelist };

// One line as git trims it: trailing spaces go unless escaped by a
// backslash; a line ending in a lone backslash is left as it is.
std::string_view TrimPatternLine(std::string_view line);

class Matcher {
 public:
  // Every line of an ignore file's content, read as git reads it.
  static Matcher Parse(std::string_view content);

  // One pattern line as it stands after git's reading (no comment test, no
  // trimming): used for rules the product makes itself.
  void AddPattern(std::string_view pattern);
  bool Empty() const { return globs_.empty(); }
  size_t Size() const { return globs_.size(); }

  // rel is relative to the ignore file's folder, without a leading "./" or
  // "/"; is_dir says whether it names a folder.
  Match Matched(std::string_view rel, bool is_dir) const;
  // Matched by the linear-time matcher alone (Matched backtracks first and
  // falls back to it when the splits multiply); for tests and the fuzz
  // target, which hold the two to the same answers.
  Match MatchedLinear(std::string_view rel, bool is_dir) const;

 private:
  struct Token {
    enum Kind : uint8_t { kLit, kAny, kStar, kClass, kDirs, kAll } kind;
    char lit = 0;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;  // kClass
    uint16_t posix = 0;                                           // kClass: named classes
  };
  struct Glob {
    std::vector<Token> tokens;
    bool whitelist = false;
    bool only_dir = false;
    // Set when the whole glob is "**/" + literal text: a fast path for the
    // commonest patterns ("node_modules", "build/").
    std::string basename_literal;
    bool is_basename_literal = false;
    // "**/" + "*" + literal text ("*.tmp"): the name's ending.
    std::string basename_ending;
    bool is_basename_ending = false;
    // "**/" + tokens none of which crosses a "/": only the last element can
    // match them, so they are matched against it alone.
    bool basename_only = false;
  };
  // Whether g matches rel, whose last element is name, by the fast paths.
  static bool Hits(const Glob& g, std::string_view rel, std::string_view name);
  Match MatchedWith(std::string_view rel, bool is_dir, bool linear_only) const;
  static bool MatchTokens(const std::vector<Token>& t, size_t ti, std::string_view s, size_t si);
  static constexpr int kOutOfBudget = -1;
  static int Backtrack(const std::vector<Token>& t, size_t ti, std::string_view s, size_t si,
                       size_t& budget);
  static bool MatchTokensLinear(const std::vector<Token>& t, size_t ti, std::string_view s,
                                size_t si);
  static bool MatchOne(const Token& t, unsigned char c);
  static bool Compile(std::string_view text, bool basename, Glob* out);

  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

  std::vector<Glob> globs_;
  // Without any "!" pattern the order cannot matter, so literal names and
  // "*literal" endings are looked up at once and only the other globs
  // (indices into globs_) are tried one by one.
  bool any_whitelist_ = false;
  NameSet names_, dir_names_;
  std::vector<std::pair<std::string, bool>> endings_;  // ending, folders only
  std::vector<size_t> others_;
};

}  // namespace vorlan::ignorer
