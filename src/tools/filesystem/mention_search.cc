// The desktop's mention search: cached candidate lists and query results
// per workspace root, narrowed keystroke by keystroke.
#include "tools/filesystem/mention_search.h"

#include <algorithm>
#include <atomic>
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

}  // namespace

base::Result<Paths> buildTUIFilenameCandidates(const base::Context& ctx, const base::FileSystemPtr& fs,
                                               const std::string& root) {
  ignorer::WalkOptions o;
  if (agentfs::IsOS(fs.get())) {
    auto abs = agentfs::Abs(*base::NewOsFs(), root.empty() ? "." : root);
    if (!abs) return base::Fail(abs.error());
    o.root = *abs;
  } else {
    // A virtual workspace has no ignore rules.
    o.root = root;
    o.fs = fs.get();
    o.gitignore = false;
    o.vorlanignore = false;
  }
  // Every kept file and folder, folders marked with a trailing slash; a
  // context that ends stops the walk.
  std::atomic<bool> cancelled{false};
  auto walked = ignorer::Gather<std::string>(o, [&](const ignorer::Entry& e, Paths& found) {
    if (ctx.IsDone()) {
      cancelled = true;
      return ignorer::Next::kStop;
    }
    if (e.kind == ignorer::Kind::kFolder) {
      if (IsVCSFolder(e.name)) return ignorer::Next::kSkip;
      found.push_back(std::string(e.rel) + "/");
      return ignorer::Next::kContinue;
    }
    found.emplace_back(e.rel);
    return ignorer::Next::kContinue;
  });
  if (!walked) return Paths{};  // the root itself is an entry with an error: skipped
  Paths out = std::move(walked->items);
  if (cancelled) {
    if (auto err = ctx.Err(); err && !err->Is(base::kCanceled)) return base::Fail(*err);
    return out;
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return ignorer::DepthFirstLess(a, b);
  });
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
