// The ignore tables, the builder and the file index cache.
#include "fileops/fileops.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/gostr.h"
#include "llog/llog.h"

namespace vorlan::fileops {

// Both rule builders below read this table, and its order is the order of their output. An entry
// holding "*", "?" or "[" is taken as a finished pattern and gets no "*" in front.
const std::vector<std::string_view> defaultIgnoredNames = {
    ".git",
    ".gitattributes",
    "codecov.yml",
    ".lock",
    ".lockb",
    ".DS_Store",
    "node_modules",
    ".env",
    ".venv",
    "__pycache__",
    ".pytest_cache",
    ".mypy_cache",
    ".ruff_cache",
    ".bz2",
    ".direnv",
    ".log",
    ".bincode",
    ".bin",
    ".d.ts",
    ".min.js",
    ".min.css",
    "pnpm-lock.yaml",
    "package-lock.json",
    "yarn.lock",
    "Cargo.lock",
    "go.sum",
    "requirements-dev.txt",
    "Pipfile",
    "poetry.lock",
    "composer.lock",
    "*.lock",
};

const std::vector<std::string_view> defaultIgnoredDirs = {
    ".git",          "node_modules", "dist",        ".idea",       ".vscode",       "__pycache__",
    ".pytest_cache", ".mypy_cache",  ".ruff_cache", ".direnv",     "dist",          ".git",
    ".cargo",        "build",        "vendor",      "__pycache__", ".pytest_cache", ".mypy_cache",
    ".ruff_cache",   ".direnv",      ".next",
};

std::vector<std::string> DefaultGitignorePatterns() {
  std::vector<std::string> out;
  out.reserve(defaultIgnoredNames.size() + defaultIgnoredDirs.size());
  for (std::string_view name : defaultIgnoredNames) {
    bool glob = name.find_first_of("*?[") != std::string_view::npos;
    // ".env" becomes "*.env", which matches prod.env too; "codecov.yml" has no leading dot and
    // stays an exact name; "*.lock" is already a pattern.
    if (!glob && name.starts_with('.') && name.find('/') == std::string_view::npos) {
      out.push_back("*" + std::string(name));
    } else {
      out.emplace_back(name);
    }
  }
  for (std::string_view dir : defaultIgnoredDirs) {
    std::string d(dir);
    if (!d.ends_with('/')) d.push_back('/');
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> ListingProductRules() {
  // The name table is a table of endings: ".env" also catches prod.env,
  // and "node_modules" a file of that name.
  std::vector<std::string> out;
  out.reserve(defaultIgnoredNames.size() + defaultIgnoredDirs.size());
  for (std::string_view name : defaultIgnoredNames) {
    bool glob = name.find_first_of("*?[") != std::string_view::npos;
    // Unlike DefaultGitignorePatterns, names without a leading dot get the "*" as well:
    // "yarn.lock" becomes "*yarn.lock".
    out.push_back(glob ? std::string(name) : "*" + std::string(name));
  }
  for (std::string_view dir : defaultIgnoredDirs) out.push_back(std::string(dir) + "/");
  return out;
}

void FileOps::SetAllowedExtensions(const std::vector<std::string>& exts) {
  AllowedExts.clear();
  for (const auto& e : exts) {
    std::string t = base::TrimSpace(e);
    if (t.empty()) continue;
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    AllowedExts.push_back(std::move(t));
  }
}

// A plain suffix test on the lower-cased path, relying on SetAllowedExtensions having lowered the
// endings. An ending without a dot matches inside a name: "ts" accepts "parts". With no endings
// set, no path is accepted.
bool FileOps::isAllowedExtension(std::string_view path) const {
  if (AllowedExts.empty()) return false;
  std::string lower(path);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return std::any_of(AllowedExts.begin(), AllowedExts.end(),
                     [&](const std::string& e) { return lower.ends_with(e); });
}

base::Result<std::unique_ptr<FileOps>> NewFileOps(const std::string& dir,
                                                  std::shared_ptr<fileutil::FileUtil> util,
                                                  std::vector<LogFunc> logs) {
  auto ops = std::make_unique<FileOps>();
  ops->CheckoutDir = dir.empty() ? "." : dir;
  ops->fileUtil = std::move(util);
  for (auto& f : logs) {
    if (f) {
      ops->log = std::move(f);
      break;
    }
  }
  // Calling an empty std::function throws, so log is always given a target here.
  if (!ops->log) ops->log = [](const std::string& text) { llog::Info(text); };
  return ops;
}

// ---- file index cache ----

namespace {

// A finished listing may hold no paths, so a lookup tests ready and not whether paths is empty.
struct fileIndexEntry {
  std::vector<std::string> paths;
  size_t trackedLeftOut = 0;
  bool ready = false;
};

// A function-local static is built on first use, safely across threads, so the cache does not
// depend on the initialization order of other globals.
std::mutex& CacheMu() {
  static std::mutex mu;
  return mu;
}
// Ordered, so one folder's depths sit together after its bare key.
std::map<std::string, fileIndexEntry>& fileIndexCache() {
  static std::map<std::string, fileIndexEntry> cache;  // guarded by CacheMu()
  return cache;
}

}  // namespace

std::string cacheKey(const std::string& dir) {
  if (dir.empty()) return ".";
  if (base::PathIsAbs(dir)) return base::PathClean(dir);
  char buf[4096];
  // getcwd fails when the working directory is gone or its path does not fit the buffer; the key
  // then stays relative.
  if (::getcwd(buf, sizeof buf) == nullptr) return base::PathClean(dir);
  return base::PathJoin({buf, dir});
}

std::string cacheKeyWithMaxDepth(const std::string& dir, int depth) {
  std::string key = cacheKey(dir);
  // Zero and negative depths share the bare key, since both mean no limit.
  if (depth > 0) key += "|depth=" + std::to_string(depth);
  return key;
}

bool getFileIndexWithMaxDepth(const std::string& dir, int depth, std::vector<std::string>* out,
                              size_t* trackedLeftOut) {
  // The key is built before the lock is taken, which keeps getcwd and the string work outside the
  // mutex.
  std::string key = cacheKeyWithMaxDepth(dir, depth);
  std::lock_guard lock(CacheMu());
  // find, not operator[], so that a miss adds no entry. On a miss both out parameters keep their
  // old values.
  auto it = fileIndexCache().find(key);
  if (it == fileIndexCache().end() || !it->second.ready) return false;
  *out = it->second.paths;
  if (trackedLeftOut != nullptr) *trackedLeftOut = it->second.trackedLeftOut;
  return true;
}

void setFileIndexWithMaxDepth(const std::string& dir, int depth, std::vector<std::string> paths,
                              size_t trackedLeftOut) {
  std::string key = cacheKeyWithMaxDepth(dir, depth);
  std::lock_guard lock(CacheMu());
  fileIndexCache()[key] = fileIndexEntry{std::move(paths), trackedLeftOut, true};
}

void invalidateFileIndex(const std::string& dir) {
  std::string key = cacheKey(dir);
  // The "|depth=" part keeps neighbours out of the range: for "/w" the prefix is "/w|depth=",
  // which matches neither "/w2|depth=20" nor "/w/src|depth=20".
  std::string prefix = key + "|depth=";
  std::lock_guard lock(CacheMu());
  auto& cache = fileIndexCache();
  cache.erase(key);
  // The map is sorted, so the matching keys are adjacent and the loop can stop at the first other
  // one. erase returns the next iterator because the erased one is no longer valid.
  for (auto it = cache.lower_bound(prefix); it != cache.end() && it->first.starts_with(prefix);) {
    it = cache.erase(it);
  }
}

// The walk runs without the cache lock, so two threads that miss together both walk and the later
// store replaces the earlier. A failed walk is returned without being stored, and the next call
// tries again.
base::Result<std::vector<std::string>> FileOps::ListFilesOnlyCachedMaxDepth(
    int maxDepth, size_t* trackedLeftOut) const {
  std::vector<std::string> cached;
  if (getFileIndexWithMaxDepth(CheckoutDir, maxDepth, &cached, trackedLeftOut)) return cached;
  size_t hidden = 0;
  auto listed = ListFilesOnlyMaxDepth(maxDepth, &hidden);
  if (!listed) return listed;
  // The paths are copied into the cache because listed itself is returned below.
  setFileIndexWithMaxDepth(CheckoutDir, maxDepth, *listed, hidden);
  if (trackedLeftOut != nullptr) *trackedLeftOut = hidden;
  return listed;
}

}  // namespace vorlan::fileops
