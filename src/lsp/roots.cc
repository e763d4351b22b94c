/*
 * Picks a server's root folder by asking `go` or by searching for marker files, and keeps the
 * answers. ResolveRootForConfig drives it: go first for a Go server, then the cache, then
 * ResolveMarkerRoot, which climbs the parents before it walks the tree below. The climb tests one
 * folder at a time, while the walk lists folders and matches their entries against prepared
 * matchers. An answer goes into an in-memory store and from there into the saved project state,
 * which fills the store again in a later process. Between these functions an empty string means no
 * answer.
 */
#include "lsp/roots.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "base/gostr.h"
#include "lsp/process.h"
#include "projectstate/projectstate.h"

namespace vorlan::lsp {

namespace {

namespace fs = std::filesystem;

constexpr char kUnitSeparator = '\x1f';
std::atomic<uint64_t> g_reads{0};

struct MarkerCacheStore {
  std::shared_mutex mu;
  std::map<std::string, projectstate::LSPMarkerCacheEntry> entries;  // guarded by mu
};

std::mutex g_stores_mu;
std::map<std::string, std::shared_ptr<MarkerCacheStore>> g_stores;  // guarded by g_stores_mu

std::string Absolute(std::string_view path) {
  std::string p(path);
  if (!base::PathIsAbs(p)) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return base::PathClean(p);
    p = base::PathJoin({cwd.string(), p});
  }
  return base::PathClean(p);
}

std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// With no flags set, * also matches a leading dot, so "*.cabal" matches ".cabal".
bool SegmentMatch(const std::string& pattern, const std::string& name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

// fnmatch would take an unclosed [ as an ordinary character, so callers ask here first and drop
// the pattern.
bool ValidPattern(std::string_view pattern) {
  // An unclosed class is the one error a glob can have.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
      continue;
    }
    if (pattern[i] != '[') continue;
    size_t j = i + 1;
    if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
    // A ] straight after the opening, or after its ! or ^, belongs to the class: "[]a]" is closed
    // by the second ].
    if (j < pattern.size() && pattern[j] == ']') ++j;
    while (j < pattern.size() && pattern[j] != ']') ++j;
    if (j >= pattern.size()) return false;
    i = j;
  }
  return true;
}

bool GlobSegments(const std::vector<std::string>& pat, size_t pi,
                  const std::vector<std::string>& path, size_t si) {
  if (pi == pat.size()) return si == path.size();
  if (pat[pi] == "**") {
    for (size_t k = si; k <= path.size(); ++k) {
      if (GlobSegments(pat, pi + 1, path, k)) return true;
    }
    return false;
  }
  if (si == path.size()) return false;
  return SegmentMatch(pat[pi], path[si]) && GlobSegments(pat, pi + 1, path, si + 1);
}

// The entries of one folder, each with whether it is a folder. They are sorted because a directory
// is read in no fixed order and the tree search settles ties by who comes first.
std::vector<std::pair<std::string, bool>> SortedEntries(const std::string& dir, bool* ok) {
  g_reads.fetch_add(1);
  std::vector<std::pair<std::string, bool>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    *ok = false;
    return out;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      *ok = false;
      return out;
    }
    std::error_code sec;
    // symlink_status does not follow links, so a link to a folder counts as no folder, and the
    // walks that descend on this flag can't run in a circle.
    bool is_dir = it->symlink_status(sec).type() == fs::file_type::directory;
    out.emplace_back(it->path().filename().string(), is_dir);
  }
  std::sort(out.begin(), out.end());
  *ok = true;
  return out;
}

std::string Child(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Whether a path under dir matches the remaining pattern elements; folders
// are read only as deep as the pattern reaches (all the way for "**").
bool GlobExists(const std::string& dir, const std::vector<std::string>& pat, size_t pi) {
  if (pi == pat.size()) return true;
  const std::string& seg = pat[pi];
  if (seg == "**") {
    if (GlobExists(dir, pat, pi + 1)) return true;
    bool ok;
    for (const auto& [name, is_dir] : SortedEntries(dir, &ok)) {
      // pi stays on the **, so it may swallow the next folder as well.
      if (is_dir && GlobExists(Child(dir, name), pat, pi)) return true;
    }
    return false;
  }
  // A plain element costs one stat and no listing. As the last element it may be a file or a
  // folder; before that it has to be a folder.
  if (seg.find_first_of("*?[") == std::string::npos) {
    std::string next = Child(dir, seg);
    struct stat st;
    if (::stat(next.c_str(), &st) != 0) return false;
    if (pi + 1 == pat.size()) return true;
    return S_ISDIR(st.st_mode) && GlobExists(next, pat, pi + 1);
  }
  bool ok;
  for (const auto& [name, is_dir] : SortedEntries(dir, &ok)) {
    if (!SegmentMatch(seg, name)) continue;
    if (pi + 1 == pat.size()) return true;
    std::string next = Child(dir, name);
    struct stat st;
    if (::stat(next.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && GlobExists(next, pat, pi + 1))
      return true;
  }
  return false;
}

std::string JoinMarkers(const std::vector<std::string>& markers) {
  std::string out;
  for (size_t i = 0; i < markers.size(); ++i) {
    if (i > 0) out += kUnitSeparator;
    out += markers[i];
  }
  return out;
}

// Finds or loads the store of start's state root. Null when start is empty or the state can't be
// loaded; callers treat that as a miss, and since nothing is kept a later call tries again.
std::shared_ptr<MarkerCacheStore> GetMarkerCacheStore(const std::string& start) {
  if (start.empty()) return nullptr;
  const std::string root = projectstate::ResolveStateRoot(start);
  {
    std::lock_guard lock(g_stores_mu);
    auto it = g_stores.find(root);
    if (it != g_stores.end()) return it->second;
  }
  auto state = projectstate::Load(root);
  if (!state) return nullptr;
  auto store = std::make_shared<MarkerCacheStore>();
  store->entries = state->LSPMarkerCache;
  std::lock_guard lock(g_stores_mu);
  g_stores[root] = store;
  return store;
}

// One depth-first search for the shallowest folder with a marker. The matchers are held by
// reference and have to outlive it; a best_depth of INT_MAX means nothing found yet.
struct TreeSearch {
  const std::vector<MarkerMatcher>& matchers;
  std::string root;
  int max_depth;
  int best_depth = std::numeric_limits<int>::max();
  std::string best;
  bool failed = false;
  bool stop = false;

  void Walk(const std::string& dir, const std::string& rel_dir, int depth_dir) {
    bool ok;
    auto entries = SortedEntries(dir, &ok);
    if (!ok) {
      // A folder that can't be opened ends the whole search, and FindMarkerRootInTree then drops
      // even a folder already found.
      failed = stop = true;
      return;
    }
    for (const auto& [name, is_dir] : entries) {
      if (stop) return;
      const std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      const int depth = depth_dir + 1;
      // The entry's own depth is counted: with max_depth 6, 1/2/3/4/5/go.mod has depth 6 and is
      // tried, while one folder more makes 7 and is passed over.
      if (ShouldSkipMarkerPath(rel) || depth > max_depth) continue;
      if (best_depth == 0) {
        stop = true;
        return;
      }
      if (is_dir && depth >= best_depth) continue;
      for (const auto& m : matchers) {
        // A marker without a slash is compared with the entry's name, at whatever depth; one with
        // a slash must match the whole path from the search root.
        bool hit = m.baseOnly ? (m.isLiteral ? m.pattern == name : GlobMatch(m.pattern, name))
                              : GlobMatch(m.pattern, rel);
        if (!hit) continue;
        // The candidate is the folder holding the entry, one level above it: a/go.mod has depth 2
        // and gives folder a with depth 1. The strict < keeps the first visited among equals.
        const int cand_depth = depth - 1;
        if (cand_depth < best_depth) {
          best_depth = cand_depth;
          best = dir;
          if (best_depth == 0) {
            stop = true;
            return;
          }
        }
      }
      if (is_dir) Walk(Child(dir, name), rel, depth);
    }
  }
};

}  // namespace

bool IsGoLSP(std::string_view name, std::string_view command) {
  const std::string n = base::ToLowerASCII(base::TrimSpace(name));
  if (n == "go" || n == "golang" || n.find("gopls") != std::string::npos) return true;
  const std::string c = base::ToLowerASCII(base::TrimSpace(command));
  return !c.empty() && base::PathBase(c).find("gopls") != std::string::npos;
}

std::string GoEnvPath(const std::string& folder, const std::string& variable) {
  auto out = internal::RunCapture("go", {"env", variable}, folder);
  return out ? base::TrimSpace(*out) : std::string();
}

std::string ResolveGoWorkspaceRoot(std::string_view path) {
  std::string p = base::TrimSpace(path);
  if (p.empty()) return "";
  p = Absolute(p);
  struct stat st;
  // `go env` is run in a folder, so a file is replaced by the folder that holds it.
  if (::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) p = base::PathDir(p);
  // GOWORK is asked before GOMOD, because inside a workspace go still reports the module's own
  // go.mod, which would give the narrower root.
  const std::string gowork = GoEnvPath(p, "GOWORK");
  if (!gowork.empty() && gowork != "off") return base::PathDir(gowork);
  const std::string gomod = GoEnvPath(p, "GOMOD");
  if (!gomod.empty() && gomod != "/dev/null") return base::PathDir(gomod);
  return "";
}

// A list with nothing but .git comes out empty, and ResolveRootForConfig then answers the
// workspace root without a search or a cache entry.
std::vector<std::string> FilterRootMarkers(const std::vector<std::string>& markers) {
  std::vector<std::string> out;
  for (const auto& m : markers) {
    std::string t = base::TrimSpace(m);
    if (t.empty() || t == ".git") continue;
    out.push_back(std::move(t));
  }
  return out;
}

bool IsSimpleMarker(std::string_view marker) {
  const std::string t = base::TrimSpace(marker);
  return !t.empty() && t.find_first_of("/*?[") == std::string::npos;
}

std::vector<MarkerMatcher> BuildMarkerMatchers(const std::vector<std::string>& markers) {
  std::vector<MarkerMatcher> out;
  for (const auto& m : markers) {
    std::string p = base::TrimSpace(m);
    // Stripped before the slash test, so that "./go.mod" becomes a plain name and is matched at
    // any depth.
    if (p.rfind("./", 0) == 0) p.erase(0, 2);
    if (p.empty()) continue;
    MarkerMatcher mm;
    mm.baseOnly = p.find('/') == std::string::npos;
    mm.isLiteral = mm.baseOnly && p.find_first_of("*?[") == std::string::npos;
    mm.pattern = std::move(p);
    out.push_back(std::move(mm));
  }
  return out;
}

bool GlobMatch(std::string_view pattern, std::string_view path) {
  if (!ValidPattern(pattern)) return false;
  return GlobSegments(SplitPath(pattern), 0, SplitPath(path), 0);
}

// One marker that exists is enough, whatever its place in the list. The counter goes up once for
// the test itself, besides the listings a glob reads.
bool DirHasAnyMarker(const std::string& folder, const std::vector<std::string>& markers) {
  g_reads.fetch_add(1);
  for (const auto& raw : markers) {
    const std::string m = base::TrimSpace(raw);
    if (m.empty()) continue;
    if (IsSimpleMarker(m)) {
      struct stat st;
      if (::stat(Child(folder, m).c_str(), &st) == 0) return true;
      continue;
    }
    if (!ValidPattern(m)) continue;
    if (GlobExists(folder, SplitPath(m), 0)) return true;
  }
  return false;
}

// Tests start itself, then each parent. The climb ends when PathDir gives the folder back
// unchanged, as it does for "/".
std::string FindMarkerRootInParents(const std::string& start,
                                    const std::vector<std::string>& markers) {
  std::string dir = base::PathClean(start);
  for (;;) {
    if (DirHasAnyMarker(dir, markers)) return dir;
    std::string parent = base::PathDir(dir);
    if (parent == dir) return "";
    dir = parent;
  }
}

// Only a find is stored, so after a miss the next call searches again and sees a marker created
// meanwhile. Mode "parents" with depth 0 keeps these answers apart from the "resolve" ones.
std::string FindMarkerRootInParentsCached(const std::string& start,
                                          const std::vector<std::string>& markers) {
  if (start.empty() || markers.empty()) return "";
  if (auto hit = GetCachedMarkerRoot(start, markers, "parents", 0); !hit.empty()) return hit;
  std::string found = FindMarkerRootInParents(start, markers);
  if (!found.empty()) SetCachedMarkerRoot(start, markers, found, "parents", 0);
  return found;
}

std::string FindMarkerRootInTree(const std::string& root, const std::vector<std::string>& markers,
                                 int max_depth) {
  if (max_depth <= 0) return "";
  auto matchers = BuildMarkerMatchers(markers);
  if (matchers.empty()) return "";
  TreeSearch search{matchers, base::PathClean(root), max_depth};
  search.Walk(search.root, "", 0);
  if (search.failed) return "";
  return search.best;
}

std::string ResolveMarkerRoot(const std::string& start, const std::vector<std::string>& markers,
                              int max_depth) {
  if (auto up = FindMarkerRootInParents(start, markers); !up.empty()) return up;
  if (auto down = FindMarkerRootInTree(start, markers, max_depth); !down.empty()) return down;
  return start;
}

std::string ResolveRootForConfig(const std::string& workspace_root, std::string_view name,
                                 const Config& config) {
  if (IsGoLSP(name, config.Command)) {
    if (auto go = ResolveGoWorkspaceRoot(workspace_root); !go.empty()) return go;
  }
  auto markers = FilterRootMarkers(config.RootMarkers);
  if (markers.empty() || workspace_root.empty()) return workspace_root;
  // A hit is returned without a look at the disk. The 6 is part of the key as well as the depth
  // limit, so its three uses have to change together.
  if (auto hit = GetCachedMarkerRoot(workspace_root, markers, "resolve", 6); !hit.empty())
    return hit;
  std::string answer = ResolveMarkerRoot(workspace_root, markers, 6);
  SetCachedMarkerRoot(workspace_root, markers, answer, "resolve", 6);
  return answer;
}

bool ShouldSkipMarkerPath(std::string_view rel) {
  for (const auto& el : SplitPath(base::PathClean(rel))) {
    if (el == ".git" || el == "vendor" || el == "node_modules") return true;
  }
  return false;
}

// The number of elements from root down to folder: "/w" to "/w/a/b" is 2. A folder outside root
// gives 0, the same as root itself; the slash in the prefix keeps "/w2" from counting as below
// "/w".
int MarkerDepth(const std::string& root, const std::string& folder) {
  const std::string r = base::PathClean(root), f = base::PathClean(folder);
  if (r == f) return 0;
  const std::string prefix = r == "/" ? "/" : r + "/";
  if (f.rfind(prefix, 0) != 0) return 0;
  return static_cast<int>(SplitPath(f.substr(prefix.size())).size());
}

// The start as keys hold it: relative to the state root, "." for that root, or unchanged when it
// lies outside.
std::string MarkerCacheStartRoot(const std::string& start) {
  const std::string root = projectstate::ResolveStateRoot(start);
  const std::string s = Absolute(start);
  if (s == root) return ".";
  const std::string prefix = root == "/" ? "/" : root + "/";
  if (s.rfind(prefix, 0) == 0) return s.substr(prefix.size());
  return start;
}

// The markers keep their order, so the same markers listed differently make a separate entry.
std::string MarkerCacheKey(const std::string& start, const std::vector<std::string>& markers,
                           std::string_view mode, int max_depth) {
  std::string key = MarkerCacheStartRoot(start);
  key += kUnitSeparator;
  key += JoinMarkers(markers);
  key += kUnitSeparator;
  key += mode;
  key += kUnitSeparator;
  key += std::to_string(max_depth);
  return key;
}

std::string GetCachedMarkerRoot(const std::string& start, const std::vector<std::string>& markers,
                                std::string_view mode, int max_depth) {
  auto store = GetMarkerCacheStore(start);
  if (!store) return "";
  const std::string key = MarkerCacheKey(start, markers, mode, max_depth);
  std::shared_lock lock(store->mu);
  auto it = store->entries.find(key);
  return it == store->entries.end() ? std::string() : it->second.ResolvedRoot;
}

void SetCachedMarkerRoot(const std::string& start, const std::vector<std::string>& markers,
                         const std::string& answer, std::string_view mode, int max_depth) {
  if (start.empty() || answer.empty()) return;
  auto store = GetMarkerCacheStore(start);
  if (!store) return;
  const std::string key = MarkerCacheKey(start, markers, mode, max_depth);
  const std::string markers_key = JoinMarkers(markers);
  std::map<std::string, projectstate::LSPMarkerCacheEntry> copy;
  {
    std::unique_lock lock(store->mu);
    auto it = store->entries.find(key);
    // An equal entry ends the call here, so a repeated answer costs no write of the state file.
    if (it != store->entries.end() && it->second.ResolvedRoot == answer &&
        it->second.MarkersKey == markers_key && it->second.MaxDepth == max_depth) {
      return;
    }
    projectstate::LSPMarkerCacheEntry e;
    e.StartRoot = MarkerCacheStartRoot(start);
    e.MarkersKey = markers_key;
    e.ResolvedRoot = answer;
    e.MaxDepth = max_depth;
    e.UpdatedAt = std::chrono::system_clock::now();
    store->entries[key] = std::move(e);
    copy = store->entries;
  }
  // The state is loaded afresh and only its marker cache replaced, so the other fields are written
  // back as just read. When loading or saving fails, the answer still serves this process from
  // memory.
  auto state = projectstate::Load(start);
  if (!state) return;
  state->LSPMarkerCache = std::move(copy);
  (void)projectstate::Save(start, *state);
}

namespace internal {
uint64_t MarkerSearchReads() { return g_reads.load(); }
void ResetMarkerCacheStores() {
  std::lock_guard lock(g_stores_mu);
  g_stores.clear();
}
}  // namespace internal

}  // namespace vorlan::lsp
