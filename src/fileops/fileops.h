// The file listing: every file under a folder, as relative paths, with
// what the ignore rules leave out; the built-in ignore tables; and a
// process-wide cache of finished listings.
//
// A listing is the file tools' one walk (ignorer.h) over CheckoutDir: git's
// ignore rules (tracked files stay), the .vorlanignore files, and the
// built-in tables as product rules, which hide tracked files too (the
// listing counts those, for the tool to say so). A file whose path ends
// with an allowed ending is kept whatever the rules say, unless a folder
// above it is left out.
//
// Threads: a listing runs the walk's worker threads and joins them before
// it returns; a FileOps is otherwise used by one caller. The file index
// cache is one map under one process-wide mutex, held only for a map
// operation; callers always get and give copies.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/vfs.h"
#include "fileops/fileutil/fileutil.h"

namespace vorlan::fileops {

// File-name endings and folder names that a listing never shows.
extern const std::vector<std::string_view> defaultIgnoredNames;  // 31
extern const std::vector<std::string_view> defaultIgnoredDirs;   // 21, duplicates kept

// The 52 product rules built from the two tables, names first: an ending
// that starts with "." becomes "*" + ending, a folder name gets a "/" (so
// it hides folders only).
std::vector<std::string> DefaultGitignorePatterns();
// The rules a listing applies: the tables as the listing reads them, each
// name an ending ("*" + name) and each folder name folders only.
std::vector<std::string> ListingProductRules();

using LogFunc = std::function<void(const std::string&)>;

class FileOps {
 public:
  std::string CheckoutDir;
  // Outside a repository, the folder whose ignore files count from (the
  // workspace root when CheckoutDir lies below it); empty: CheckoutDir.
  std::string RulesTop;
  std::vector<std::string> AllowedExts;

  // Each trimmed, blanks dropped, lower-cased; empty clears.
  void SetAllowedExtensions(const std::vector<std::string>& exts);
  bool isAllowedExtension(std::string_view path) const;

  // Files only, relative to CheckoutDir with "/" separators, in no fixed
  // order. maxDepth > 0 lists files with fewer than maxDepth slashes in
  // their relative path and reads no folder at that depth. Links are listed
  // as themselves, never followed. trackedLeftOut, when given, is set to
  // the number of tracked files the built-in tables or .vorlanignore hid.
  base::Result<std::vector<std::string>> ListFilesOnlyMaxDepth(
      int maxDepth, size_t* trackedLeftOut = nullptr) const;
  // The same, served from and stored in the file index cache.
  base::Result<std::vector<std::string>> ListFilesOnlyCachedMaxDepth(
      int maxDepth, size_t* trackedLeftOut = nullptr) const;

  LogFunc log;
  std::shared_ptr<fileutil::FileUtil> fileUtil;
  // Where the listing reads folders; null reads the disk directly (the fast
  // path). Set to list a virtual tree or one that fails on purpose.
  base::FileSystemPtr listingFs;
};

// The first non-empty log function is used; none means the standard log.
base::Result<std::unique_ptr<FileOps>> NewFileOps(const std::string& dir,
                                                  std::shared_ptr<fileutil::FileUtil> util,
                                                  std::vector<LogFunc> logs = {});

// ---- file index cache ----

// The folder's absolute form ("." for empty; the cleaned folder when the
// absolute form is unknown).
std::string cacheKey(const std::string& dir);
// cacheKey, plus "|depth=N" when depth > 0.
std::string cacheKeyWithMaxDepth(const std::string& dir, int depth);
bool getFileIndexWithMaxDepth(const std::string& dir, int depth, std::vector<std::string>* out,
                              size_t* trackedLeftOut = nullptr);
void setFileIndexWithMaxDepth(const std::string& dir, int depth, std::vector<std::string> paths,
                              size_t trackedLeftOut = 0);
// Drops the folder's listings of every depth; other folders' stay.
void invalidateFileIndex(const std::string& dir);

}  // namespace vorlan::fileops
