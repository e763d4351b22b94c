// The desktop's mention search: cached candidate lists and query results
// per workspace root, narrowed keystroke by keystroke.
#include "tools/filesystem/mention_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "fuzzyfind/fuzzyfind.h"
#include "ignorer/ignorer.h"
#include "tools/filesystem/filesystem.h"

namespace vorlan::tools::filesystem {
namespace {

using base::TimePoint;
using Paths = std::vector<std::string>;

struct tuiFilenameSearchQueryCacheEntry {
  TimePoint ExpiresAt;
  Paths Results;
  bool Complete = false;
};

// A candidate list is never changed once built, so the tables and the
// searches share one immutable copy of it; results are copied in and out.
using SharedPaths = std::shared_ptr<const Paths>;

struct tuiFilenameSearchCacheEntry {
  TimePoint ExpiresAt;
  SharedPaths Candidates = std::make_shared<const Paths>();
  std::map<std::string, tuiFilenameSearchQueryCacheEntry> QueryCache;
};

// One running candidate build; its fields are guarded by the tables' mutex.
struct CandidateBuild {
  bool done = false;
  SharedPaths candidates;  // null when the walk failed
  std::condition_variable finished;
};

struct TUIFilenameTables {
  std::mutex mu;
  // Guarded by mu.
  std::map<std::string, tuiFilenameSearchCacheEntry> roots;
  std::map<std::string, std::shared_ptr<CandidateBuild>> builds;
  TUIFilenameSearchHooks hooks;
};

// Never destroyed: a build may still be running when the process exits.
TUIFilenameTables& Tables() {
  static auto* tables = new TUIFilenameTables;
  return *tables;
}

bool LiveAt(TimePoint expiresAt, TimePoint now) { return !(now > expiresAt); }

TUIFilenameSearchHooks CurrentHooks() {
  auto& t = Tables();
  std::lock_guard lock(t.mu);
  return t.hooks;
}

std::optional<Paths> getCachedTUIFilenameQuery(const std::string& root, const std::string& query,
                                               TimePoint now) {
  auto& t = Tables();
  std::lock_guard lock(t.mu);
  auto it = t.roots.find(root);
  if (it == t.roots.end() || !LiveAt(it->second.ExpiresAt, now)) return std::nullopt;
  auto q = it->second.QueryCache.find(query);
  if (q == it->second.QueryCache.end() || !LiveAt(q->second.ExpiresAt, now)) return std::nullopt;
  return q->second.Results;
}

SharedPaths getCachedTUIFilenameCandidates(const std::string& root, TimePoint now) {
  auto& t = Tables();
  std::lock_guard lock(t.mu);
  auto it = t.roots.find(root);
  if (it == t.roots.end() || !LiveAt(it->second.ExpiresAt, now)) return nullptr;
  return it->second.Candidates;
}

// Runs on the build's own thread.
void RunCandidateBuild(std::shared_ptr<CandidateBuild> build, base::FileSystemPtr fs, std::string root,
                       std::shared_ptr<base::Clock> clock) {
  if (auto hooks = CurrentHooks(); hooks.onBuild) hooks.onBuild(root);
  auto list = buildTUIFilenameCandidates(base::Context::Background(), fs, root);
  TimePoint completed = clock->Now();
  auto& t = Tables();
  std::lock_guard lock(t.mu);
  build->done = true;
  if (list) {
    build->candidates = std::make_shared<const Paths>(std::move(*list));
    tuiFilenameSearchCacheEntry entry;
    entry.ExpiresAt = completed + kTUIFilenameCacheLifetime;
    entry.Candidates = build->candidates;
    t.roots[root] = std::move(entry);
  }
  if (auto it = t.builds.find(root); it != t.builds.end() && it->second == build) t.builds.erase(it);
  build->finished.notify_all();
}

// The root's live candidates, or the result of its build (started here when
// none runs), waited for while ctx lasts; nullopt when the build failed or
// ctx ended first.
SharedPaths loadTUIFilenameCandidates(const base::Context& ctx, const base::FileSystemPtr& fs,
                                               const std::string& root, TimePoint now) {
  if (auto cached = getCachedTUIFilenameCandidates(root, now)) return cached;
  auto& t = Tables();
  std::shared_ptr<CandidateBuild> build;
  {
    std::lock_guard lock(t.mu);
    // Another search may have stored a fresh list meanwhile.
    if (auto it = t.roots.find(root); it != t.roots.end() && LiveAt(it->second.ExpiresAt, now)) {
      return it->second.Candidates;
    }
    if (auto it = t.builds.find(root); it != t.builds.end()) {
      build = it->second;
    } else {
      build = std::make_shared<CandidateBuild>();
      try {
        std::thread(RunCandidateBuild, build, fs, root, ctx.GetClock()).detach();
      } catch (const std::system_error&) {
        return nullptr;  // no thread to build on: nothing to offer this time
      }
      t.builds[root] = build;
    }
  }
  // Wakes the wait below when ctx ends (at once when it already has).
  auto wake = ctx.AfterDone([build] {
    std::lock_guard lock(Tables().mu);
    build->finished.notify_all();
  });
  std::unique_lock lock(t.mu);
  build->finished.wait(lock, [&] { return build->done || ctx.IsDone(); });
  if (!build->done) return nullptr;
  return build->candidates;
}

std::optional<Paths> getLongestCachedTUIFilenamePrefix(const std::string& root, const std::string& query,
                                                       TimePoint now) {
  auto& t = Tables();
  std::lock_guard lock(t.mu);
  auto it = t.roots.find(root);
  if (it == t.roots.end() || !LiveAt(it->second.ExpiresAt, now)) return std::nullopt;
  const tuiFilenameSearchQueryCacheEntry* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [q, entry] : it->second.QueryCache) {
    if (q.size() >= query.size() || query.compare(0, q.size(), q) != 0) continue;
    if (!entry.Complete || !LiveAt(entry.ExpiresAt, now)) continue;
    if (best == nullptr || q.size() > bestLen) {
      best = &entry;
      bestLen = q.size();
    }
  }
  if (best == nullptr || best->Results.empty()) return std::nullopt;
  return best->Results;
}

struct RankedPaths {
  Paths results;
  bool complete = false;
};

std::optional<RankedPaths> matchTUIFilenameCandidates(const base::Context& ctx, const std::string& query,
                                                      const Paths& candidates) {
  if (ctx.IsDone()) return std::nullopt;
  if (auto hooks = CurrentHooks(); hooks.onMatch) hooks.onMatch(query, candidates.size());
  auto matches = fuzzyfind::MatchPaths(query, candidates, static_cast<int>(kTUIFilenameResultLimit) + 1);
  if (ctx.IsDone()) return std::nullopt;
  RankedPaths out;
  out.complete = matches.size() <= kTUIFilenameResultLimit;
  size_t keep = std::min(matches.size(), kTUIFilenameResultLimit);
  out.results.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.results.push_back(std::move(matches[i].Candidate));
  return out;
}

void storeCachedTUIFilenameQuery(const std::string& root, const std::string& query, const Paths& results,
                                 bool complete, TimePoint now) {
  auto& t = Tables();
  std::lock_guard lock(t.mu);
  auto& entry = t.roots[root];  // a missing entry starts with no candidates
  if (!LiveAt(entry.ExpiresAt, now)) entry = tuiFilenameSearchCacheEntry{};
  std::erase_if(entry.QueryCache, [&](const auto& kv) { return !LiveAt(kv.second.ExpiresAt, now); });
  entry.QueryCache[query] = tuiFilenameSearchQueryCacheEntry{now + kTUIFilenameCacheLifetime, results, complete};
  entry.ExpiresAt = now + kTUIFilenameCacheLifetime;
}

// ---- the walks ----

bool IsVCSFolder(std::string_view name) { return name == ".git" || name == ".hg" || name == ".svn"; }

class DirCloser {
 public:
  explicit DirCloser(DIR* d) : d_(d) {}
  ~DirCloser() {
    if (d_ != nullptr) ::closedir(d_);
  }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

// The disk walk: one descriptor per open folder, children opened relative
// to it without following links.
class OSCandidateWalk {
 public:
  OSCandidateWalk(const base::Context& ctx, ignorer::Ignorer* ignore, Paths& out)
      : ctx_(ctx), ignore_(ignore), out_(out) {}

  bool cancelled() const { return cancelled_; }

  // Takes ownership of fd.
  void Walk(int fd, const std::string& rel) {
    DirCloser dir(::fdopendir(fd));
    if (dir.get() == nullptr) {
      ::close(fd);
      return;  // an unreadable folder is skipped
    }
    struct Child {
      std::string name;
      unsigned char type;
    };
    std::vector<Child> children;
    while (dirent* e = ::readdir(dir.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      children.push_back({std::string(name), e->d_type});
    }
    std::sort(children.begin(), children.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
    int dfd = ::dirfd(dir.get());
    for (auto& child : children) {
      if (ctx_.IsDone()) {
        cancelled_ = true;
        return;
      }
      if (child.type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dfd, child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        child.type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      std::string childRel = rel.empty() ? child.name : rel + "/" + child.name;
      if (child.type == DT_DIR) {
        if (IsVCSFolder(child.name)) continue;
        if (ignore_ != nullptr && ignore_->ShouldIgnore(childRel, true)) continue;
        out_.push_back(childRel + "/");
        int sub = ::openat(dfd, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        Walk(sub, childRel);
        if (cancelled_) return;
        continue;
      }
      if (ignore_ != nullptr && ignore_->ShouldIgnore(childRel, false)) continue;
      out_.push_back(std::move(childRel));
    }
  }

 private:
  const base::Context& ctx_;
  ignorer::Ignorer* ignore_;
  Paths& out_;
  bool cancelled_ = false;
};

}  // namespace

base::Result<Paths> buildTUIFilenameCandidates(const base::Context& ctx, const base::FileSystemPtr& fs,
                                               const std::string& root) {
  Paths out;
  if (agentfs::IsOS(fs.get())) {
    auto abs = agentfs::Abs(*base::NewOsFs(), root.empty() ? "." : root);
    if (!abs) return base::Fail(abs.error());
    std::shared_ptr<ignorer::Ignorer> ignore;
    if (auto made = ignorer::New(*abs, {.IncludeGitignore = true, .IncludeVorlanignore = true})) {
      ignore = *made;
    }
    int fd = ::open(abs->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return out;  // the root itself is an entry with an error: skipped
    OSCandidateWalk walk(ctx, ignore.get(), out);
    walk.Walk(fd, "");
    if (walk.cancelled()) {
      if (auto err = ctx.Err(); err && !err->Is(base::kCanceled)) return base::Fail(*err);
    }
    return out;
  }

  std::string start = root;
  auto walked = agentfs::WalkDir(
      *fs, start, [&](const std::string& path, const base::DirEntry* e, const base::Error* err) -> Result<void> {
        if (err != nullptr || e == nullptr) return base::Ok();
        if (auto done = ctx.Err()) return base::Fail(*done);
        if (path == start) return base::Ok();
        std::string rel = path.substr(start.size() + (start.ends_with('/') ? 0 : 1));
        if (e->IsDir()) {
          if (IsVCSFolder(e->name)) return base::Fail(agentfs::kSkipDir);
          out.push_back(rel + "/");
          return base::Ok();
        }
        out.push_back(std::move(rel));
        return base::Ok();
      });
  if (!walked) {
    if (walked.error().Is(base::kCanceled)) return out;
    return base::Fail(walked.error());
  }
  return out;
}

void SetTUIFilenameSearchHooksForTesting(TUIFilenameSearchHooks hooks) {
  auto& t = Tables();
  std::lock_guard lock(t.mu);
  t.hooks = std::move(hooks);
}

std::vector<std::string> Tool::SearchFilenamesForTUI(const base::Context& ctx, const std::string& text) {
  if (ctx.IsDone()) return {};
  std::string query = base::TrimSpace(text);
  if (query.empty()) return {};
  TimePoint now = ctx.GetClock()->Now();

  if (auto cached = getCachedTUIFilenameQuery(root_, query, now)) return std::move(*cached);
  auto candidates = loadTUIFilenameCandidates(ctx, fs_, root_, now);
  if (!candidates || ctx.IsDone()) return {};

  auto narrowed = getLongestCachedTUIFilenamePrefix(root_, query, now);
  auto ranked = matchTUIFilenameCandidates(ctx, query, narrowed ? *narrowed : *candidates);
  if (!ranked) return {};
  storeCachedTUIFilenameQuery(root_, query, ranked->results, ranked->complete, now);
  return std::move(ranked->results);
}

}  // namespace vorlan::tools::filesystem
