// The file-state tracker: for each file an agent's tools read or wrote, the
// modification time the file had then. The file tools compare it with the
// file's current time before an edit, to refuse editing a file never read or
// changed since. The tracker only stores and answers; it never touches disk.
//
// Keys are path texts exactly as given: no cleaning, resolving or case
// folding, so callers sharing a tracker must use one path form.
//
// Ownership: one tracker per agent (or sub-agent tool set), shared by its
// tools through std::shared_ptr. A tool built without a tracker holds null;
// the free functions Record, Get and Remove accept a null Tracker* and then
// do nothing (Get answers the zero time and false), which turns the
// read-before-edit checks off.
//
// Threads: safe for concurrent use. Record and Remove lock exclusively, Get
// shares the lock; each holds it for one map access only.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/vfs.h"

namespace vorlan::filestate {

using base::TimePoint;

class Tracker {
 public:
  // Stores or overwrites path's entry.
  void Record(const std::string& path, TimePoint mod_time);
  // The stored time and true; the zero time and false when path has none.
  std::pair<TimePoint, bool> Get(const std::string& path) const;
  // Nothing happens when path has no entry.
  void Remove(const std::string& path);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, TimePoint> mod_times_;  // guarded by mu_
};

std::shared_ptr<Tracker> NewTracker();

// Null-safe forms, for tools that may have been built without a tracker.
void Record(Tracker* tracker, const std::string& path, TimePoint mod_time);
std::pair<TimePoint, bool> Get(const Tracker* tracker, const std::string& path);
void Remove(Tracker* tracker, const std::string& path);

}  // namespace vorlan::filestate
