// The browser agent's scratch folder: notes, results and saved screenshots
// the model names relative to one root. Names are checked lexically and
// never reach outside the root; the disk is not consulted for that.
//
// Overwrites and replacements go through a temporary file renamed over the
// target, so a failed write leaves the old bytes; appends write in place.
//
// Threads: no lock and no state beyond the root; operations on different
// files may run at once, two writers of one file are not ordered.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorlan::browseruse {

// A file opened for reading; closes on destruction.
class ReadStream {
 public:
  explicit ReadStream(int fd) : fd_(fd) {}
  ~ReadStream();
  ReadStream(const ReadStream&) = delete;
  ReadStream& operator=(const ReadStream&) = delete;
  ReadStream(ReadStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ReadStream& operator=(ReadStream&& other) noexcept;

  // Up to n bytes into buf; 0 at the end of the file.
  base::Result<std::size_t> Read(char* buf, std::size_t n);
  // The rest of the file.
  base::Result<std::string> ReadAll();
  void Close();

 private:
  int fd_ = -1;
};

class FileSystem {
 public:
  // Root as given; empty means ".browseruse" in $HOME, else in $TMPDIR, else
  // in /tmp. The root and its parents are created (0755).
  static base::Result<FileSystem> New(const std::string& root);

  const std::string& Root() const { return root_; }

  // The full path of a name inside the root, or "file_name required",
  // "absolute paths not allowed", "path traversal not allowed".
  base::Result<std::string> resolvePath(std::string_view name) const;

  base::Result<void> WriteFile(std::string_view name, std::string_view content, bool append,
                               bool trailingNewline, bool leadingNewline) const;
  // Every occurrence of oldText, left to right, without overlaps; an empty
  // oldText inserts newText before every UTF-8 character and at the end.
  base::Result<void> ReplaceFile(std::string_view name, std::string_view oldText,
                                 std::string_view newText) const;
  base::Result<std::string> ReadFile(std::string_view name) const;
  // Names of the root's entries that are not folders, in byte order.
  base::Result<std::vector<std::string>> ListFiles() const;
  base::Result<ReadStream> Open(std::string_view name) const;

 private:
  explicit FileSystem(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

inline base::Result<FileSystem> NewFileSystem(const std::string& root) {
  return FileSystem::New(root);
}

// Go's strings.Replace with n = -1: an empty old inserts at every UTF-8
// character boundary and at both ends.
std::string ReplaceAll(std::string_view s, std::string_view oldText, std::string_view newText);

}  // namespace vorlan::browseruse
