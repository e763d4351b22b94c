// Plain file operations with paths mapped into one base folder, and a line
// writer that keeps a file's line-ending style.
//
// FullPath maps every path into BaseDir: relative paths are joined to it,
// absolute paths already under it stay, absolute paths under one of
// SourceBaseDirs move to the same relative place under BaseDir, and any
// other absolute path is re-rooted under BaseDir.
//
// Threads: StandardFileUtil holds only its folders; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/vfs.h"

namespace vorlan::fileops::fileutil {

class FileUtil {
 public:
  virtual ~FileUtil() = default;
  virtual std::string FullPath(const std::string& path) const = 0;
  virtual base::Result<void> MoveFile(const std::string& from, const std::string& to) const = 0;
  virtual base::Result<std::vector<base::DirEntry>> ReadDir(const std::string& path) const = 0;
  virtual base::Result<std::string> ReadFile(const std::string& path) const = 0;
  virtual base::Result<std::vector<std::string>> ReadLines(const std::string& path) const = 0;
  virtual base::Result<void> RemoveFile(const std::string& path) const = 0;
  virtual base::Result<void> Rename(const std::string& from, const std::string& to) const = 0;
  virtual base::Result<base::FileInfo> Stat(const std::string& path) const = 0;
  virtual base::Result<void> WriteFile(const std::string& path, std::string_view data) const = 0;
  virtual base::Result<void> WriteLines(const std::string& path,
                                        const std::vector<std::string>& lines) const = 0;
};

class StandardFileUtil final : public FileUtil {
 public:
  explicit StandardFileUtil(std::string baseDir, std::vector<std::string> sourceBaseDirs = {})
      : baseDir_(std::move(baseDir)), sourceBaseDirs_(std::move(sourceBaseDirs)) {}

  std::string FullPath(const std::string& path) const override;
  // Refuses an existing destination ("move <dst>: file already exists",
  // matching base::kExist); creates the destination's folders (0755).
  base::Result<void> MoveFile(const std::string& from, const std::string& to) const override;
  base::Result<std::vector<base::DirEntry>> ReadDir(const std::string& path) const override;
  base::Result<std::string> ReadFile(const std::string& path) const override;
  // Split at every "\n"; carriage returns stay; a final "\n" gives a last
  // empty line.
  base::Result<std::vector<std::string>> ReadLines(const std::string& path) const override;
  // A file or an empty folder.
  base::Result<void> RemoveFile(const std::string& path) const override;
  base::Result<void> Rename(const std::string& from, const std::string& to) const override;
  base::Result<base::FileInfo> Stat(const std::string& path) const override;
  // Parents 0755, file 0644 (or truncated).
  base::Result<void> WriteFile(const std::string& path, std::string_view data) const override;
  base::Result<void> WriteLines(const std::string& path,
                                const std::vector<std::string>& lines) const override;

 private:
  std::string baseDir_;
  std::vector<std::string> sourceBaseDirs_;
};

bool isUnderBaseDir(const std::string& path, const std::string& dir);
// CR LF when lines holding CR LF (or ending in CR) outnumber those holding
// LF, else LF; each line's own trailing CRs and LFs are replaced by it, and
// the last line gets none.
base::Result<void> writeWithLineEndings(const std::string& fullPath,
                                        const std::vector<std::string>& lines);

}  // namespace vorlan::fileops::fileutil
