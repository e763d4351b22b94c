/*
 * Answers, for one path at a time, whether it is left out under a base folder. New makes the base
 * absolute; ShouldIgnore then asks the base's VorlanIgnore rules and, after them, the state of the
 * folder that holds the path. That state is built from the parent folder's, recursively up to the
 * base, so a folder adds its own .gitignore to what it inherits. Both caches share one lock, and
 * their entries stay for the object's life, so edits to an ignore file already read go unseen.
 */
#include "ignorer/ignorer.h"

#include <unistd.h>

#include <fstream>
#include <mutex>

#include "base/gostr.h"

namespace vorlan::ignorer {
namespace {

constexpr size_t kMaxLine = 65535;

// One ignore file's patterns with their domain: the folder (relative to the
// base, "" for the base itself) whose contents they judge.
struct Layer {
  std::string domain;
  std::shared_ptr<const gitignore::Matcher> matcher;
};
using PatternList = std::vector<Layer>;

// A folder's decision state: its pattern list, and whether the folder or one
// above it (below the base) is ignored, which ignores all it holds.
struct DirMatcher {
  std::shared_ptr<const PatternList> patterns;
  bool blocked = false;
};

// Deepest layer first; the first that has an opinion decides.
gitignore::Match Decide(const PatternList& list, std::string_view rel, bool isDir) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    std::string_view rest = rel;
    if (!it->domain.empty()) {
      // The "/" after the domain must be there: domain "src" judges "src/a.o" (as "a.o"), but
      // neither "src" itself nor "srcx/a.o".
      if (rel.size() <= it->domain.size() || !rel.starts_with(it->domain) ||
          rel[it->domain.size()] != '/') {
        continue;
      }
      rest = rel.substr(it->domain.size() + 1);
    }
    gitignore::Match m = it->matcher->Matched(rest, isDir);
    if (m != gitignore::Match::kNone) return m;
  }
  return gitignore::Match::kNone;
}

// rel of path under base ("" for base itself); false when outside.
bool RelativeTo(const std::string& base, const std::string& path, std::string* rel) {
  if (path == base) {
    rel->clear();
    return true;
  }
  // "/" already ends in the slash that the test below looks for after the base: for "/etc" it
  // would find "e" there and call the path outside.
  if (base == "/") {
    if (!path.starts_with('/')) return false;
    *rel = path.substr(1);
    return true;
  }
  if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/') {
    *rel = path.substr(base.size() + 1);
    return true;
  }
  return false;
}

class impl final : public Ignorer {
 public:
  impl(std::string base, Options opts) : base_(std::move(base)), opts_(std::move(opts)) {
    if (opts_.IncludeVorlanignore) {
      if (auto v = vorlanignore::VorlanIgnore::load(base_)) vorlan_ = *v;
    }
  }

  bool ShouldIgnore(const std::string& path, bool isDir) override {
    std::string abs = safeAbs(path);
    std::string rel;
    if (!RelativeTo(base_, abs, &rel) || rel.empty()) return false;
    // Asked before any .gitignore, so a "!" line there cannot bring back what these rules hide.
    if (vorlan_ && vorlan_->Ignore(abs)) return true;
    // The folder holding the path decides, for folders too: a folder's own
    // .gitignore speaks about its contents only.
    size_t slash = abs.rfind('/');
    std::string parent = slash == 0 ? "/" : abs.substr(0, slash);
    auto m = matcherForDir(parent);
    if (!m) return false;
    // Comes before the patterns: below an ignored folder, a "!" line in a deeper .gitignore has no
    // effect.
    if (m->blocked) return true;
    return Decide(*m->patterns, rel, isDir) == gitignore::Match::kIgnore;
  }

 private:
  std::string safeAbs(const std::string& path) const {
    if (base::PathIsAbs(path)) return base::PathClean(path);
    return base::PathJoin({base_, path});
  }

  std::shared_ptr<const PatternList> patternsForDir(const std::string& dir) {
    {
      std::shared_lock lock(mu_);
      // The lock ends with this block, because the recursion below takes mu_ again and
      // std::shared_mutex must not be locked twice by one thread. It also keeps file reading
      // outside the lock.
      if (auto it = patternsCache_.find(dir); it != patternsCache_.end()) return it->second;
    }
    std::string rel;
    if (!RelativeTo(base_, dir, &rel)) return nullptr;
    auto list = std::make_shared<PatternList>();
    if (rel.empty()) {
      auto extra = extraRules();
      // The extra rules lie at the bottom of the list, so Decide reaches them last and any
      // .gitignore with an opinion overrides them.
      if (!extra->Empty()) list->push_back({"", std::move(extra)});
    } else {
      size_t slash = dir.rfind('/');
      auto parent = patternsForDir(slash == 0 ? "/" : dir.substr(0, slash));
      // Copies the layers, not the matchers, which all lists below share through their pointers.
      if (parent) *list = *parent;
    }
    if (opts_.IncludeGitignore) {
      auto m = std::make_shared<gitignore::Matcher>();
      for (const auto& line : readNonCommentLines(base::PathJoin({dir, ".gitignore"}))) {
        m->AddLine(line);
      }
      if (!m->Empty()) list->push_back({rel, std::move(m)});
    }
    std::shared_ptr<const PatternList> out = std::move(list);
    std::unique_lock lock(mu_);
    // Two threads may have built the same list at once; the later one replaces the earlier, whose
    // holders keep it alive through their own pointer.
    patternsCache_[dir] = out;
    return out;
  }

  std::shared_ptr<const DirMatcher> matcherForDir(const std::string& dir) {
    {
      std::shared_lock lock(mu_);
      if (auto it = matcherCache_.find(dir); it != matcherCache_.end()) return it->second;
    }
    auto patterns = patternsForDir(dir);
    if (!patterns) return nullptr;
    {
      std::shared_lock lock(mu_);
      if (auto it = matcherCache_.find(dir); it != matcherCache_.end()) return it->second;
    }
    auto m = std::make_shared<DirMatcher>();
    m->patterns = std::move(patterns);
    // The recursion ends at the base, whose blocked stays false.
    if (dir != base_) {
      size_t slash = dir.rfind('/');
      std::string parentDir = slash == 0 ? "/" : dir.substr(0, slash);
      if (auto parent = matcherForDir(parentDir)) {
        std::string rel;
        RelativeTo(base_, dir, &rel);
        // The parent's patterns judge the folder itself. With "build/" in the base's .gitignore,
        // "build" is blocked here, and "build/x" then takes it over from its parent.
        m->blocked =
            parent->blocked || Decide(*parent->patterns, rel, true) == gitignore::Match::kIgnore;
      }
    }
    std::shared_ptr<const DirMatcher> out = std::move(m);
    std::unique_lock lock(mu_);
    matcherCache_[dir] = out;
    return out;
  }

  std::shared_ptr<const gitignore::Matcher> extraRules() const {
    auto m = std::make_shared<gitignore::Matcher>();
    for (const auto& rule : opts_.ExtraRules) {
      if (rule.empty()) continue;
      // The "!" comes off before the path work and goes back on afterwards. With base "/w",
      // "!/w/gen/a" becomes "!gen/a", while "/etc/a" lies outside the base and is dropped.
      bool negated = rule.starts_with('!');
      std::string body = negated ? rule.substr(1) : rule;
      std::string full =
          body.starts_with('/') ? base::PathClean(body) : base::PathJoin({base_, body});
      std::string rel;
      if (!RelativeTo(base_, full, &rel) || rel.empty()) continue;
      m->AddLine(negated ? "!" + rel : rel);
    }
    return m;
  }

  const std::string base_;
  const Options opts_;
  std::shared_ptr<const vorlanignore::VorlanIgnore> vorlan_;  // set once, in the constructor

  std::shared_mutex mu_;  // guards patternsCache_ and matcherCache_
  std::unordered_map<std::string, std::shared_ptr<const PatternList>> patternsCache_;
  std::unordered_map<std::string, std::shared_ptr<const DirMatcher>> matcherCache_;
};

}  // namespace

std::vector<std::string> readNonCommentLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    // An overlong line ends the reading, but the lines before it are still returned.
    if (line.size() > kMaxLine) break;
    std::string t = base::TrimSpace(line);
    if (t.empty() || t.starts_with('#')) continue;
    out.push_back(std::move(t));
  }
  return out;
}

base::Result<std::shared_ptr<Ignorer>> New(const std::string& base, Options opts) {
  std::string dir = base.empty() ? "." : base;
  if (!base::PathIsAbs(dir)) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return base::Fail(base::Error("get working directory", base::Error::FromErrno(errno)));
    }
    dir = base::PathJoin({buf, dir});
  }
  return std::shared_ptr<Ignorer>(std::make_shared<impl>(base::PathClean(dir), std::move(opts)));
}

}  // namespace vorlan::ignorer
