// Gitignore patterns with git's rules, and per-folder stacks of ignore files.
//
// Matcher holds the patterns of one ignore file. A path is matched relative to
// the folder that holds the file ("src/a.o", never "./src/a.o" or "/src"):
//  - "*" and "?" never match "/"; classes "[a-z]", "[!x]" and "[^x]"; "\"
//    escapes the next character;
//  - a pattern with a "/" at its start or inside is anchored to the folder;
//    one without matches the last elements of a path at any depth;
//  - "**/" at the start, "/**/" inside and "/**" at the end cross folders;
//  - a trailing "/" makes the pattern match folders only;
//  - "!" re-includes what an earlier pattern excluded; the last pattern that
//    matches decides;
//  - "#" starts a comment, trailing blanks are dropped unless escaped.
// A Matcher only judges the path it is given; nothing below an ignored folder
// can be re-included because a walker never enters that folder.
//
// Frame is one folder of a walk: its path, the matchers of the ignore files it
// holds (by kind, a small index the caller chooses) and a flag of the
// caller's. Frames form a chain to the walk's root and above; a caller walks
// it from the deepest frame up with Parent() and applies its own precedence
// between kinds.
//
// Threads: Matcher and Frame are immutable once built and may be shared by any
// number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::gitignore {

enum class Match { kNone, kIgnore, kWhitelist };

class Matcher {
 public:
  // Every line of an ignore file's content ("\n" or "\r\n" separated).
  static Matcher Parse(std::string_view content);

  void AddLine(std::string_view line);
  bool Empty() const { return globs_.empty(); }
  size_t Size() const { return globs_.size(); }

  // rel is relative to the ignore file's folder, without a leading "./" or
  // "/"; is_dir says whether it names a folder.
  Match Matched(std::string_view rel, bool is_dir) const;
  // Matched by the linear-time matcher alone (Matched backtracks first and
  // falls back to it when the splits multiply); for tests, which hold the
  // two to the same answers.
  Match MatchedLinear(std::string_view rel, bool is_dir) const;

 private:
  struct Token {
    enum Kind : uint8_t { kLit, kAny, kStar, kClass, kDirs, kAll } kind;
    char lit = 0;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;  // kClass
  };
  struct Glob {
    std::vector<Token> tokens;
    bool whitelist = false;
    bool only_dir = false;
    // Set when the whole glob is "**/" + literal text: a fast path for the
    // commonest patterns ("node_modules", "build/").
    std::string basename_literal;
    bool is_basename_literal = false;
  };
  Match MatchedWith(std::string_view rel, bool is_dir, bool linear_only) const;
  static bool MatchTokens(const std::vector<Token>& t, size_t ti, std::string_view s, size_t si);
  static constexpr int kOutOfBudget = -1;
  static int Backtrack(const std::vector<Token>& t, size_t ti, std::string_view s, size_t si, size_t& budget);
  static bool MatchTokensLinear(const std::vector<Token>& t, size_t ti, std::string_view s, size_t si);
  static bool MatchOne(const Token& t, unsigned char c);
  static bool Compile(std::string_view text, Glob* out);

  std::vector<Glob> globs_;
};

class Frame;
using FramePtr = std::shared_ptr<const Frame>;

class Frame {
 public:
  static constexpr size_t kKinds = 4;

  // path: the folder's path as the walk spells it; entries below it are
  // spelled path + "/" + rest (or just rest when path is empty).
  Frame(FramePtr parent, std::string path, std::array<Matcher, kKinds> matchers, bool flag);

  const Frame* Parent() const { return parent_.get(); }
  const std::string& Path() const { return path_; }
  const Matcher& MatcherOf(size_t kind) const { return matchers_[kind]; }
  bool Flag() const { return flag_; }
  // True when this frame or one above has the flag set.
  bool AnyFlag() const { return any_flag_; }
  bool HasAny(size_t kind) const { return has_any_[kind]; }

  // The path of an entry below this frame's folder relative to this folder;
  // empty when full is not below it.
  std::string_view Relative(std::string_view full) const;

 private:
  FramePtr parent_;
  std::string path_;
  std::array<Matcher, kKinds> matchers_;
  bool flag_;
  bool any_flag_;
  std::array<bool, kKinds> has_any_{};  // a matcher of this kind here or above
};

}  // namespace vorlan::gitignore
