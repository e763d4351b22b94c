// A file that grows by rewriting only its end, yet is whole at every
// moment: a reader, or a kill of the writer at any point, finds the
// previous content or the new, never a mix.
//
// Two copies take turns: the file and a spare beside it (".<name>.spare",
// the file's mode). An update is written into the spare, which holds the
// content before the last update: what that update and this one changed is
// written there, then the two names are exchanged in one step
// (renameat2 RENAME_EXCHANGE), and the old file is the next spare. An
// update so costs the bytes it changes and the bytes the one before it
// changed, however long the file; the folder holds the file twice until
// DropSpare. Where the file system cannot exchange names (EINVAL), the file
// is written in place instead, and a kill in the middle of a write can
// leave a mix.
//
// Threads: one writer; the caller serialises the calls.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorlan::base {

class TwinFile {
 public:
  TwinFile(std::string path, uint32_t perm);
  ~TwinFile();
  TwinFile(const TwinFile&) = delete;
  TwinFile& operator=(const TwinFile&) = delete;

  const std::string& Path() const { return path_; }
  std::string SparePath() const;

  // How many of the bytes this writer last wrote are still the file's: its
  // whole length, or 0 once someone removed or replaced the file.
  int64_t Intact() const;
  // n bytes of the file from its start.
  Result<std::string> ReadStart(int64_t n) const;
  // Makes the file its first keep bytes (at most Intact()) followed by tail,
  // the kept bytes' start replaced by start (at most keep bytes).
  // Errors read "open <path>: ...", "write <spare>: ...", "rename ...".
  Result<void> Write(int64_t keep, std::string_view tail, std::string_view start = {});
  // The same with the tail handed to write a piece at a time, so a long one
  // is never held whole; write's or produce's first error stops it. produce
  // runs again, from the start, when the first try finds that names cannot
  // be exchanged here.
  using PieceWriter = std::function<Result<void>(std::string_view)>;
  Result<void> WriteFrom(int64_t keep, const std::function<Result<void>(const PieceWriter&)>& produce,
                         std::string_view start = {});
  // Removes the spare; the next update writes the whole file into a new one.
  void DropSpare();

 private:
  Result<void> writeInPlace(int64_t keep, const std::function<Result<void>(const PieceWriter&)>& produce,
                           std::string_view start);
  bool ours(const struct stat& st) const;
  void noteFile(int fd, int64_t size);

  std::string path_;
  uint32_t perm_;
  // The file as this writer left it (inode 0: none yet); another file, or
  // this one written by someone else, has another inode or time.
  ino_t fileInode_ = 0;
  struct timespec fileTime_ {};
  int64_t fileSize_ = 0;
  ino_t spareInode_ = 0;
  // The spare is the file but for its first spareStarts_ bytes and those
  // from spareAgrees_ on.
  int64_t spareStarts_ = 0;
  int64_t spareAgrees_ = 0;
  bool inPlace_ = false;     // names cannot be exchanged here
};

// Tests: called at each step of a TwinFile write: "copied" (the kept bytes
// are in the copy written), "tail" (the tail's first piece is; Write's
// first piece is half its tail), "written" (all of
// it), "exchanged" (the new content is the file's).
void setTwinFileStepObserver(std::function<void(std::string_view)> observer);

}  // namespace vorlan::base
