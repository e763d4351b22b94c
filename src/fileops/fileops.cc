// The ignore tables, the rules of what a listing leaves out, the builder
// and the file index cache.
#include "fileops/fileops.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/gostr.h"
#include "llog/llog.h"

namespace vorlan::fileops {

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

void FileOps::SetAllowedExtensions(const std::vector<std::string>& exts) {
  AllowedExts.clear();
  for (const auto& e : exts) {
    std::string t = base::TrimSpace(e);
    if (t.empty()) continue;
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    AllowedExts.push_back(std::move(t));
  }
}

bool FileOps::isAllowedExtension(std::string_view path) const {
  if (AllowedExts.empty()) return false;
  std::string lower(path);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return std::any_of(AllowedExts.begin(), AllowedExts.end(),
                     [&](const std::string& e) { return lower.ends_with(e); });
}

base::Result<bool> FileOps::RemoveIgnoredPaths(const std::string& path, bool isDir) const {
  // The built-in tables judge only what lies below the listing folder (with
  // a leading "/", so a top-level dist is caught): the folders above the
  // workspace are the user's business, and a workspace under ~/build must
  // still list.
  std::string below = "/";
  {
    std::string dir = base::PathClean(CheckoutDir.empty() ? "." : CheckoutDir);
    std::string p = base::PathClean(path);
    if (dir == ".") {
      if (p != ".") below += p;
    } else if (p == dir) {
    } else if (dir == "/" && p.starts_with('/')) {
      below = p;
    } else if (p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/') {
      below += p.substr(dir.size() + 1);
    } else {
      below = p.starts_with('/') ? p : "/" + p;
    }
  }
  bool allowed = !isDir && isAllowedExtension(path);
  if (!isDir && !allowed) {
    for (std::string_view name : defaultIgnoredNames) {
      if (below.ends_with(name)) return true;
    }
  }
  for (std::string_view name : defaultIgnoredDirs) {
    std::string slashed = "/" + std::string(name);
    if (below.ends_with(slashed) || below.find(slashed + "/") != std::string::npos) return true;
  }
  if (!allowed) {
    if (UnifiedIgnorer && UnifiedIgnorer->ShouldIgnore(path, isDir)) return true;
    if (Ignorer && Ignorer->Ignore(path)) return true;
  }
  return false;
}

base::Result<std::unique_ptr<FileOps>> NewFileOps(
    std::shared_ptr<const vorlanignore::VorlanIgnore> ignore, const std::string& dir,
    std::shared_ptr<fileutil::FileUtil> util, std::vector<LogFunc> logs) {
  auto ops = std::make_unique<FileOps>();
  ops->CheckoutDir = dir.empty() ? "." : dir;
  ops->Ignorer = std::move(ignore);
  ops->fileUtil = std::move(util);
  for (auto& f : logs) {
    if (f) {
      ops->log = std::move(f);
      break;
    }
  }
  if (!ops->log) ops->log = [](const std::string& text) { llog::Info(text); };
  ignorer::Options opts;
  opts.IncludeGitignore = true;
  opts.IncludeVorlanignore = true;
  opts.ExtraRules = DefaultGitignorePatterns();
  if (auto u = ignorer::New(ops->CheckoutDir, std::move(opts))) ops->UnifiedIgnorer = *u;
  return ops;
}

// ---- file index cache ----

namespace {

struct fileIndexEntry {
  std::vector<std::string> paths;
  bool ready = false;
};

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
  if (::getcwd(buf, sizeof buf) == nullptr) return base::PathClean(dir);
  return base::PathJoin({buf, dir});
}

std::string cacheKeyWithMaxDepth(const std::string& dir, int depth) {
  std::string key = cacheKey(dir);
  if (depth > 0) key += "|depth=" + std::to_string(depth);
  return key;
}

bool getFileIndexWithMaxDepth(const std::string& dir, int depth, std::vector<std::string>* out) {
  std::string key = cacheKeyWithMaxDepth(dir, depth);
  std::lock_guard lock(CacheMu());
  auto it = fileIndexCache().find(key);
  if (it == fileIndexCache().end() || !it->second.ready) return false;
  *out = it->second.paths;
  return true;
}

void setFileIndexWithMaxDepth(const std::string& dir, int depth, std::vector<std::string> paths) {
  std::string key = cacheKeyWithMaxDepth(dir, depth);
  std::lock_guard lock(CacheMu());
  fileIndexCache()[key] = fileIndexEntry{std::move(paths), true};
}

void invalidateFileIndex(const std::string& dir) {
  std::string key = cacheKey(dir);
  std::string prefix = key + "|depth=";
  std::lock_guard lock(CacheMu());
  auto& cache = fileIndexCache();
  cache.erase(key);
  for (auto it = cache.lower_bound(prefix); it != cache.end() && it->first.starts_with(prefix);) {
    it = cache.erase(it);
  }
}

base::Result<std::vector<std::string>> FileOps::ListFilesOnlyCachedMaxDepth(int maxDepth) const {
  std::vector<std::string> cached;
  if (getFileIndexWithMaxDepth(CheckoutDir, maxDepth, &cached)) return cached;
  auto listed = ListFilesOnlyMaxDepth(maxDepth);
  if (!listed) return listed;
  setFileIndexWithMaxDepth(CheckoutDir, maxDepth, *listed);
  return listed;
}

}  // namespace vorlan::fileops
