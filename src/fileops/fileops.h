// The file listing: every file under a folder, as relative paths, without
// what the ignore rules leave out, walked by several worker threads; the
// built-in ignore tables; and a process-wide cache of finished listings.
//
// A FileOps is built per call for one folder. Its ignore rules are, in the
// order they are tried: the built-in endings and folder names (looked up in
// the part of a path below the listing folder only, so a workspace that
// itself sits under a folder named build or vendor still lists), then the
// ignore matcher of that folder (its .gitignore files, .vorlanignore and the
// built-in rules as extra patterns), then an explicit .vorlanignore. A file
// whose path ends with an allowed ending survives everything but the
// folder-name test.
//
// Threads: ListFilesOnlyMaxDepth starts 4 to 32 worker threads and joins
// them before it returns; a FileOps is otherwise used by one caller. The
// file index cache is one map under one process-wide mutex, held only for a
// map operation; callers always get and give copies.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/vfs.h"
#include "fileops/fileutil/fileutil.h"
#include "ignorer/ignorer.h"
#include "vorlanignore/vorlanignore.h"

namespace vorlan::fileops {

// File-name endings and folder names that a listing never shows.
extern const std::vector<std::string_view> defaultIgnoredNames;  // 31
extern const std::vector<std::string_view> defaultIgnoredDirs;   // 21, duplicates kept

// The 52 extra rules built from the two tables, names first.
std::vector<std::string> DefaultGitignorePatterns();

using LogFunc = std::function<void(const std::string&)>;

class FileOps {
 public:
  std::string CheckoutDir;
  std::shared_ptr<const vorlanignore::VorlanIgnore> Ignorer;
  std::shared_ptr<ignorer::Ignorer> UnifiedIgnorer;
  std::vector<std::string> AllowedExts;

  // Each trimmed, blanks dropped, lower-cased; empty clears.
  void SetAllowedExtensions(const std::vector<std::string>& exts);
  bool isAllowedExtension(std::string_view path) const;

  // path as the walk spells it (CheckoutDir joined with the relative path).
  // The error is always absent.
  base::Result<bool> RemoveIgnoredPaths(const std::string& path, bool isDir) const;

  // Files only, relative to CheckoutDir with "/" separators, in no fixed
  // order. maxDepth > 0 lists files with fewer than maxDepth slashes in
  // their relative path and reads no folder at that depth. Links are listed
  // as themselves, never followed.
  base::Result<std::vector<std::string>> ListFilesOnlyMaxDepth(int maxDepth) const;
  // The same, served from and stored in the file index cache.
  base::Result<std::vector<std::string>> ListFilesOnlyCachedMaxDepth(int maxDepth) const;

  LogFunc log;
  std::shared_ptr<fileutil::FileUtil> fileUtil;
  // Where the listing reads folders; null reads the disk directly (the fast
  // path). Set to list a virtual tree or one that fails on purpose.
  base::FileSystemPtr listingFs;
};

// The first non-empty log function is used; none means the standard log.
base::Result<std::unique_ptr<FileOps>> NewFileOps(
    std::shared_ptr<const vorlanignore::VorlanIgnore> ignore, const std::string& dir,
    std::shared_ptr<fileutil::FileUtil> util, std::vector<LogFunc> logs = {});

// ---- file index cache ----

// The folder's absolute form ("." for empty; the cleaned folder when the
// absolute form is unknown).
std::string cacheKey(const std::string& dir);
// cacheKey, plus "|depth=N" when depth > 0.
std::string cacheKeyWithMaxDepth(const std::string& dir, int depth);
bool getFileIndexWithMaxDepth(const std::string& dir, int depth, std::vector<std::string>* out);
void setFileIndexWithMaxDepth(const std::string& dir, int depth, std::vector<std::string> paths);
// Drops the folder's listings of every depth; other folders' stay.
void invalidateFileIndex(const std::string& dir);

}  // namespace vorlan::fileops
