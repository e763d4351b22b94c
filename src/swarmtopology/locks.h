// The file lock registry of a swarm: which node holds which workspace paths
// in which mode, refusal of a request that overlaps another node's lock, and
// the log of files each node edited, which peers are shown.
//
// Paths are normalised on the way in: trimmed, lower-cased, cleaned as
// slash-separated paths, a trailing slash kept as the mark of a directory
// (which then covers everything below it); "." and "" become "". Read locks
// coexist; every other pair of overlapping locks of two nodes conflicts. A
// node's own locks never conflict with its request.
//
// Threads: every member may be called from any thread; one reader-writer
// lock guards the locks and the edit log, and nothing else is locked while
// it is held. Results are copies.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace vorlan::swarmtopology {

using LockMode = std::string;
inline constexpr std::string_view kLockRead = "read";
inline constexpr std::string_view kLockWrite = "write";

struct FileLock {
  std::string NodeID;
  std::string Path;
  LockMode Mode;

  base::OrderedJson ToJson() const;
  bool operator==(const FileLock&) const = default;
};

struct FileEdit {
  std::string NodeID;
  std::string Path;
  base::TimePoint Time{};

  base::OrderedJson ToJson() const;
  bool operator==(const FileEdit&) const = default;
};

// The refusal of a lock request.
struct FileConflict {
  std::string RequestedPath;
  std::string HeldBy;
  std::string HeldPath;
  LockMode HeldMode;

  // "path %q conflicts with %s lock on %q held by node %s".
  std::string Error() const;
  base::OrderedJson ToJson() const;
  bool operator==(const FileConflict&) const = default;
};

std::string NormalizeLockPath(std::string_view path);
// Whether two normalised paths overlap (symmetric).
bool PathsOverlap(std::string_view a, std::string_view b);

class FileLockRegistry {
 public:
  explicit FileLockRegistry(std::shared_ptr<base::Clock> clock = base::RealClock());
  FileLockRegistry(const FileLockRegistry&) = delete;
  FileLockRegistry& operator=(const FileLockRegistry&) = delete;

  // All or nothing: the first conflict, recording nothing; else one lock per
  // requested path, in request order.
  std::optional<FileConflict> Acquire(const std::string& nodeID, const std::vector<std::string>& paths,
                                      std::string_view mode);
  // The same test, recording nothing.
  std::optional<FileConflict> CheckConflict(const std::string& nodeID, const std::vector<std::string>& paths,
                                            std::string_view mode) const;
  void Release(const std::string& nodeID);
  std::vector<FileLock> LocksHeldBy(const std::string& nodeID) const;
  // Every lock, grouped by holder, holders in no defined order.
  std::vector<FileLock> AllLocks() const;

  // One edit per path that does not normalise to "", all stamped now.
  void RecordEdits(const std::string& nodeID, const std::vector<std::string>& paths);
  // Other nodes' edits strictly after since that overlap one of paths (all
  // of them when paths is empty or normalises to nothing), in log order.
  std::vector<FileEdit> EditsSince(const std::string& nodeID, base::TimePoint since,
                                   const std::vector<std::string>& paths) const;
  std::vector<FileEdit> EditsByNode(const std::string& nodeID) const;

 private:
  std::optional<FileConflict> conflictLocked(const std::string& nodeID, const std::vector<std::string>& normalised,
                                             std::string_view mode) const;

  const std::shared_ptr<base::Clock> clock_;
  mutable std::shared_mutex mu_;                        // guards locks_ and edits_
  std::map<std::string, std::vector<FileLock>> locks_;  // by holder
  std::vector<FileEdit> edits_;                         // only grows
};

}  // namespace vorlan::swarmtopology
