// Process-wide locks on file paths, so that tools which read a file, change
// it and write it back (edit, patch, move, delete, find-and-replace) never
// interleave on one file: without them two edits of different lines of one
// file could each write their own version and one change would be lost.
//
// A lock is keyed by the cleaned path text the tool resolved; two agents in
// one process that resolve a file to the same path share its lock. Locks
// are not reentrant: a thread that needs several files takes them in one
// LockPaths call, which locks them in sorted order, so two callers with
// overlapping sets never wait on each other in a circle.
//
// Hold a lock from the first look at the file (stat) until its new state is
// recorded, and release it before running anything slow that does not touch
// the file (on-save hooks).
//
// Threads: every function is safe from any thread. A PathLock is a movable
// RAII guard owned by one thread; it releases on destruction or Unlock.
// Entries of paths nobody holds or waits for are dropped, so the table
// stays as small as the set of files being worked on.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vorlan::tools::filesystem {

namespace path_lock_internal {
struct Entry;
}

class PathLock {
 public:
  PathLock() = default;  // holds nothing
  PathLock(PathLock&& other) noexcept = default;
  PathLock& operator=(PathLock&& other) noexcept;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock();

  // Releases every path held, in the reverse order of locking; idempotent.
  void Unlock();
  bool Holds() const { return !held_.empty(); }

 private:
  friend PathLock LockPaths(std::vector<std::string> paths);
  std::vector<std::shared_ptr<path_lock_internal::Entry>> held_;
};

// Blocks until this thread holds path.
PathLock LockPath(const std::string& path);
// Blocks until this thread holds every path (duplicates count once).
PathLock LockPaths(std::vector<std::string> paths);

}  // namespace vorlan::tools::filesystem
