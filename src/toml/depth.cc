// An upper bound of how deep the tables of a TOML text nest, read without
// parsing it: toml++ limits the nesting of arrays and inline tables, but not
// the segments of dotted keys and table headers ("a.b.c...", "[a.b.c...]"),
// and it walks and frees the tree it builds by recursion.
#include <vector>

#include "toml/toml.h"

namespace vorlan::toml {

namespace {

// Where the scan is inside one array or inline table, or the top level.
struct DepthLevel {
  bool inline_table = false;
  bool in_key = false;  // reading a key (inline tables and the top level)
  size_t segments = 0;  // segments of the key being read or just read
};

class DepthScan {
 public:
  explicit DepthScan(std::string_view text) : t_(text) {}

  size_t Run() {
    levels_.push_back({false, true, 0});
    bool line_start = true;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '"' || c == '\'') {
        SkipString();
        Key();
        line_start = false;
        continue;
      }
      ++i_;
      switch (c) {
        case '#':
          while (i_ < t_.size() && t_[i_] != '\n') ++i_;
          continue;
        case '\n':
          if (levels_.size() == 1) levels_[0] = {false, true, 0};
          line_start = true;
          continue;
        case ' ':
        case '\t':
        case '\r':
          continue;
        case '[':
          if (levels_.size() == 1 && line_start) {
            Header();
          } else if (!levels_.back().in_key) {
            Push({false, false, 0});
          }
          break;
        case '{':
          if (!levels_.back().in_key) Push({true, true, 0});
          break;
        case ']':
        case '}':
          if (levels_.size() > 1) Pop();
          break;
        case '=':
          levels_.back().in_key = false;
          break;
        case ',':
          if (levels_.back().inline_table) levels_.back() = {true, true, 0};
          break;
        case '.':
          if (levels_.back().in_key) ++levels_.back().segments;
          break;
        default:
          Key();
          break;
      }
      line_start = false;
      Measure();
    }
    return max_;
  }

 private:
  // A character of a key: the first one starts its first segment.
  void Key() {
    DepthLevel& l = levels_.back();
    if (l.in_key && l.segments == 0) l.segments = 1;
  }

  // The levels outside the innermost one are summed as they are entered,
  // so a measure costs the same at any depth.
  void Measure() {
    const size_t depth = header_ + outer_ + levels_.back().segments;
    if (depth > max_) max_ = depth;
  }
  void Push(DepthLevel l) {
    outer_ += levels_.back().segments + 1;
    levels_.push_back(l);
  }
  void Pop() {
    levels_.pop_back();
    outer_ -= levels_.back().segments + 1;
  }

  // "[a.b]" or "[[a.b]]" up to its closing bracket or the end of the line;
  // two levels a segment, as arrays of tables may put an array between each.
  void Header() {
    header_ = 2;
    while (i_ < t_.size() && t_[i_] != '\n') {
      const char c = t_[i_];
      if (c == '"' || c == '\'') {
        SkipString();
        continue;
      }
      ++i_;
      if (c == ']') {
        if (i_ < t_.size() && t_[i_] == ']') ++i_;
        break;
      }
      if (c == '.') header_ += 2;
    }
    if (header_ > max_) max_ = header_;
  }

  // A basic or literal string, one line or three-quoted; at the end of the
  // text when it is not closed.
  void SkipString() {
    const char q = t_[i_];
    const bool multi = t_.substr(i_, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''");
    i_ += multi ? 3 : 1;
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c == '\\' && q == '"') {
        i_ += 2;
        continue;
      }
      if (c == '\n' && !multi) return;  // an unclosed one-line string
      if (c == q && (!multi || t_.substr(i_, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''"))) {
        i_ += multi ? 3 : 1;
        return;
      }
      ++i_;
    }
  }

  std::string_view t_;
  size_t i_ = 0;
  size_t header_ = 0;
  size_t max_ = 0;
  size_t outer_ = 0;  // segments and levels of every level but the innermost
  std::vector<DepthLevel> levels_;
};

}  // namespace

size_t NestingBound(std::string_view text) { return DepthScan(text).Run(); }

base::Result<void> CheckNesting(std::string_view text) {
  if (NestingBound(text) <= kMaxNesting) return base::Ok();
  return base::Fail("tables nest deeper than {} levels", kMaxNesting);
}

}  // namespace vorlan::toml
