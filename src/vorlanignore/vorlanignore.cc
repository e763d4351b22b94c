/*
 * Turns a folder's ignore file into an ordered list of single-rule matchers and tests paths
 * against them. Loading splits the text into lines, puts the folder in front of each rule and
 * builds one matcher per rule. A lookup makes the path absolute and tries it and its parent
 * folders on each matcher in file order, so the last rule to hit decides.
 */
#include "vorlanignore/vorlanignore.h"

#include <cerrno>

#include "base/gostr.h"

namespace vorlan::vorlanignore {
namespace {

// Counted without the newline: 65535 bytes pass, 65536 fail.
constexpr size_t kMaxLine = 65535;

// Surrounding white space goes, except a trailing space escaped with a
// backslash, which belongs to the name.
std::string TrimRule(const std::string& rule) {
  size_t b = rule.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  size_t e = rule.size();
  while (e > b && std::string_view(" \t\r\n\v\f").find(rule[e - 1]) != std::string_view::npos) {
    // For "a\" followed by two spaces, the last space goes and the one right after the backslash
    // stays.
    if (rule[e - 1] == ' ' && e >= 2 && rule[e - 2] == '\\') break;
    --e;
  }
  return rule.substr(b, e - b);
}

}  // namespace

base::Result<std::shared_ptr<const VorlanIgnore>> VorlanIgnore::load(const std::string& dir) {
  static const base::FileSystemPtr disk = base::NewOsFs();
  return load(*disk, dir);
}

base::Result<std::shared_ptr<const VorlanIgnore>> VorlanIgnore::load(base::FileSystem& fs,
                                                                     const std::string& dir) {
  auto out = std::make_shared<VorlanIgnore>();
  out->dir_ = dir;
  std::string file = base::PathJoin({dir, ".vorlanignore"});
  auto text = base::ReadFile(fs, file);
  if (!text) {
    // The result still carries its folder, so Dir() works without a file.
    if (text.error().Is(base::kNotExist)) return std::shared_ptr<const VorlanIgnore>(out);
    return base::Fail(text.error());
  }
  std::vector<std::string> entries;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string line(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Checked before comments are skipped, so an overlong comment line fails the load too.
    if (line.size() > kMaxLine) return base::Fail("read {}: token too long", file);
    if (base::TrimSpace(line).empty() || line.starts_with('#')) continue;
    if (line.starts_with('!')) {
      // The "!" is taken off for the join and put back in front. Joining also cleans the path:
      // "logs/" in /w becomes "/w/logs" and so is no longer limited to folders.
      entries.push_back("!" + base::PathJoin({dir, line.substr(1)}));
    } else {
      entries.push_back(base::PathJoin({dir, line}));
    }
  }
  for (const auto& entry : entries) {
    std::string text = TrimRule(entry);
    Rule rule;
    rule.negated = text.starts_with('!');
    std::string body = rule.negated ? text.substr(1) : text;
    // Rules carry absolute folders; matching sees paths without the
    // leading slash, and the rule must stay anchored there.
    while (body.starts_with('/')) body.erase(0, 1);
    // "!/w/keep/x" is reduced to "w/keep/x" above and goes in as "!/w/keep/x".
    rule.matcher.AddLine((rule.negated ? "!/" : "/") + body);
    out->pathspec_.push_back(std::move(rule));
  }
  out->entries_ = std::move(entries);
  return std::shared_ptr<const VorlanIgnore>(out);
}

bool VorlanIgnore::Ignore(const std::string& path) const {
  if (pathspec_.empty()) return false;
  std::string full = base::PathIsAbs(path) ? base::PathClean(path) : base::PathJoin({dir_, path});
  std::string_view rel = full;
  while (rel.starts_with('/')) rel.remove_prefix(1);
  bool ignored = false;
  for (const auto& rule : pathspec_) {
    // The path itself, then each folder above it: a rule naming a folder
    // covers everything beneath.
    bool hit = false;
    // For "w/a/b" this tries "w/a/b", "w/a" and "w", stopping at the first hit.
    for (size_t end = rel.size(); end != 0 && !hit;) {
      std::string_view prefix = rel.substr(0, end);
      // The caller does not say whether the path is a folder, so the full path is tried both ways;
      // shorter prefixes can only be folders. Any result but kNone is a hit, as the rule's own
      // flag holds the negation.
      hit = rule.matcher.Matched(prefix, end != rel.size()) != gitignore::Match::kNone ||
            (end == rel.size() && rule.matcher.Matched(prefix, true) != gitignore::Match::kNone);
      size_t slash = prefix.rfind('/');
      end = slash == std::string_view::npos ? 0 : slash;
    }
    if (hit) ignored = !rule.negated;
  }
  return ignored;
}

}  // namespace vorlan::vorlanignore
