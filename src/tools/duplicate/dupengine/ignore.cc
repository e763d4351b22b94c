#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/duplicate/dupengine/internal.h"

namespace vorlan::tools::duplicate::dupengine {
namespace {

// Generated, dependency and tool folders (and a few files), by exact name.
constexpr std::array<std::string_view, 47> kDefaultIgnored = {
    ".git",
    ".next",
    "node_modules",
    "dist",
    "build",
    "vendor",
    "__pycache__",
    ".venv",
    "venv",
    ".tox",
    ".mypy_cache",
    ".pytest_cache",
    "target",
    ".gradle",
    ".idea",
    ".vscode",
    ".vorlan",
    "coverage",
    ".cache",
    ".parcel-cache",
    ".turbo",
    ".svelte-kit",
    ".nuxt",
    ".output",
    "out",
    ".expo",
    "pods",
    "Pods",
    ".dart_tool",
    ".pub-cache",
    "bower_components",
    ".sass-cache",
    ".angular",
    ".serverless",
    ".terraform",
    ".vagrant",
    "__snapshots__",
    ".nyc_output",
    ".rpt2_cache",
    ".pnp",
    ".yarn",
    "artifacts",
    "bin",
    "obj",
    "Debug",
    "Release",
    ".DS_Store",
};

constexpr std::array<std::string_view, 6> kTestFolders = {"test",     "tests", "__tests__",
                                                          "__test__", "spec",  "specs"};

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string_view LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Parses a class at pattern[i] == '['; returns the index after its ']' and
// whether c is in it, or npos for a malformed class.
size_t MatchClass(std::string_view p, size_t i, char c, bool* matched) {
  i++;
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    i++;
  }
  bool in = false;
  bool first = true;
  for (;;) {
    if (i >= p.size()) return std::string_view::npos;
    if (p[i] == ']' && !first) break;
    first = false;
    char lo = p[i];
    if (lo == '\\') {
      if (++i >= p.size()) return std::string_view::npos;
      lo = p[i];
    } else if (lo == '-' || lo == ']') {
      return std::string_view::npos;
    }
    i++;
    char hi = lo;
    if (i < p.size() && p[i] == '-') {
      if (++i >= p.size()) return std::string_view::npos;
      hi = p[i];
      if (hi == '\\') {
        if (++i >= p.size()) return std::string_view::npos;
        hi = p[i];
      } else if (hi == ']' || hi == '-') {
        return std::string_view::npos;
      }
      i++;
    }
    if (lo <= c && c <= hi) in = true;
  }
  *matched = in != negate;
  return i + 1;
}

// Whether the whole pattern is well formed.
bool ValidPattern(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      bool m;
      i = MatchClass(p, i, 'a', &m);
      if (i == std::string_view::npos) return false;
    } else {
      i++;
    }
  }
  return true;
}

}  // namespace

bool globMatch(std::string_view p, std::string_view s) {
  if (!ValidPattern(p)) return false;
  size_t pi = 0;
  size_t si = 0;
  size_t star_p = std::string_view::npos;  // pattern index after the last '*'
  size_t star_s = 0;                       // where that '*' began consuming
  while (si < s.size()) {
    if (pi < p.size()) {
      const char pc = p[pi];
      if (pc == '*') {
        star_p = ++pi;
        star_s = si;
        continue;
      }
      if (pc == '?' && s[si] != '/') {
        pi++;
        si++;
        continue;
      }
      if (pc == '[') {
        bool matched = false;
        const size_t next = MatchClass(p, pi, s[si], &matched);
        if (matched && s[si] != '/') {
          pi = next;
          si++;
          continue;
        }
      } else if (pc == '\\') {
        if (p[pi + 1] == s[si]) {
          pi += 2;
          si++;
          continue;
        }
      } else if (pc != '?' && pc == s[si]) {
        pi++;
        si++;
        continue;
      }
    }
    // Mismatch: let the last star take one more byte, never a '/'.
    if (star_p == std::string_view::npos || s[star_s] == '/') return false;
    star_s++;
    si = star_s;
    pi = star_p;
  }
  while (pi < p.size() && p[pi] == '*') pi++;
  return pi == p.size();
}

std::vector<GitignoreRule> parseGitignoreFile(const std::string& path) {
  std::vector<GitignoreRule> rules;
  std::ifstream in(path, std::ios::binary);
  if (!in) return rules;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) break;
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == '#') continue;
    GitignoreRule rule;
    if (l.front() == '!') {
      rule.negate = true;
      l.remove_prefix(1);
    }
    if (!l.empty() && l.back() == '/') {
      rule.dirOnly = true;
      l.remove_suffix(1);
    }
    rule.pattern = std::string(l);
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool matchGitignoreRule(std::string_view pattern, bool /*negate*/, bool /*dir_only*/,
                        std::string_view rel) {
  if (pattern.find('/') == std::string_view::npos) {
    if (globMatch(pattern, LastElement(rel))) return true;
    for (std::string_view seg : Segments(rel)) {
      if (globMatch(pattern, seg)) return true;
    }
    return false;
  }
  if (pattern.front() == '/') pattern.remove_prefix(1);
  if (globMatch(pattern, rel) || rel == pattern) return true;
  return rel.size() > pattern.size() && rel.starts_with(pattern) && rel[pattern.size()] == '/';
}

bool matchGlob(std::string_view pattern, std::string_view rel) {
  const size_t first = pattern.find("**");
  if (first == std::string_view::npos)
    return globMatch(pattern, rel) || globMatch(pattern, LastElement(rel));
  if (pattern.find("**", first + 2) != std::string_view::npos) return false;
  std::string_view prefix = pattern.substr(0, first);
  std::string_view suffix = pattern.substr(first + 2);
  if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);
  if (prefix.empty() && suffix.empty()) return true;
  auto under_prefix = [&](std::string_view* rest) {
    if (rel == prefix) {
      *rest = {};
      return true;
    }
    if (rel.size() > prefix.size() && rel.starts_with(prefix) && rel[prefix.size()] == '/') {
      *rest = rel.substr(prefix.size() + 1);
      return true;
    }
    return false;
  };
  if (prefix.empty()) {
    if (globMatch(suffix, LastElement(rel))) return true;
    for (size_t i = 0;;) {
      if (globMatch(suffix, rel.substr(i))) return true;
      const size_t slash = rel.find('/', i);
      if (slash == std::string_view::npos) return false;
      i = slash + 1;
    }
  }
  std::string_view rest;
  if (!under_prefix(&rest)) return false;
  if (suffix.empty()) return true;
  return globMatch(suffix, LastElement(rest));
}

IgnoreRules::IgnoreRules(std::string root, std::vector<std::string> extra, bool use_gitignore,
                         bool ignore_tests)
    : root_(std::move(root)),
      extra_(std::move(extra)),
      use_gitignore_(use_gitignore),
      ignore_tests_(ignore_tests) {
  if (use_gitignore_) gitignore_ = parseGitignoreFile(root_ + "/.gitignore");
}

IgnoreRules NewIgnoreRules(std::string root, std::vector<std::string> extra, bool use_gitignore,
                           bool ignore_tests) {
  return IgnoreRules(std::move(root), std::move(extra), use_gitignore, ignore_tests);
}

bool IgnoreRules::ShouldIgnoreDir(std::string_view name) const {
  if (std::find(kDefaultIgnored.begin(), kDefaultIgnored.end(), name) != kDefaultIgnored.end())
    return true;
  if (!ignore_tests_) return false;
  const std::string lower = AsciiLower(name);
  return std::find(kTestFolders.begin(), kTestFolders.end(), lower) != kTestFolders.end();
}

bool IgnoreRules::ShouldIgnore(std::string_view rel) const {
  for (std::string_view seg : Segments(rel)) {
    if (ShouldIgnoreDir(seg)) return true;
  }
  if (ignore_tests_) {
    const std::string name = AsciiLower(LastElement(rel));
    if (name.find("_test.") != std::string::npos || name.starts_with("test_") ||
        name.find(".test.") != std::string::npos || name.find(".spec.") != std::string::npos) {
      return true;
    }
  }
  for (const std::string& p : extra_) {
    if (matchGlob(p, rel)) return true;
  }
  if (!use_gitignore_) return false;
  bool ignored = false;
  for (const GitignoreRule& r : gitignore_) {
    if (matchGitignoreRule(r.pattern, r.negate, r.dirOnly, rel)) ignored = !r.negate;
  }
  return ignored;
}

}  // namespace vorlan::tools::duplicate::dupengine
