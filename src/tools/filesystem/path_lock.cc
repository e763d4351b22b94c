/*
 * Keeps one counted entry per path in a process-wide table; locking a path finds or creates its
 * entry and then waits on that entry's mutex. The table's own mutex is held only for lookup and
 * counting, so waiting for one path does not hold up others.
 */
#include "tools/filesystem/path_lock.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/gostr.h"

namespace vorlan::tools::filesystem {
namespace path_lock_internal {

struct Entry {
  explicit Entry(std::string p) : path(std::move(p)) {}
  const std::string path;
  std::mutex mu;   // the path's lock itself
  int users = 0;   // holders and waiters; guarded by Registry::mu
};

}  // namespace path_lock_internal

namespace {

using path_lock_internal::Entry;

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries;  // guarded by mu
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: locks may outlive statics
  return *registry;
}

std::shared_ptr<Entry> Acquire(const std::string& path) {
  Registry& r = TheRegistry();
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(r.mu);
    auto& slot = r.entries[path];
    if (!slot) slot = std::make_shared<Entry>(path);
    // Counted before waiting, so a release by the current holder cannot erase the entry under a
    // waiter.
    ++slot->users;
    entry = slot;
  }
  entry->mu.lock();
  return entry;
}

void Release(const std::shared_ptr<Entry>& entry) {
  entry->mu.unlock();
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  if (--entry->users == 0) r.entries.erase(entry->path);
}

}  // namespace

PathLock& PathLock::operator=(PathLock&& other) noexcept {
  if (this != &other) {
    // Lets go of this guard's own paths before taking over the other's.
    Unlock();
    held_ = std::move(other.held_);
    other.held_.clear();
  }
  return *this;
}

PathLock::~PathLock() { Unlock(); }

void PathLock::Unlock() {
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) Release(*it);
  held_.clear();
}

PathLock LockPath(const std::string& path) { return LockPaths({path}); }

PathLock LockPaths(std::vector<std::string> paths) {
  for (auto& p : paths) p = base::PathClean(p);
  std::sort(paths.begin(), paths.end());
  // Locking the same entry twice from one thread would hang, so duplicates go.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  PathLock lock;
  // Reserved first, so storing an acquired entry cannot fail and leave it locked.
  lock.held_.reserve(paths.size());
  for (const auto& p : paths) lock.held_.push_back(Acquire(p));
  return lock;
}

}  // namespace vorlan::tools::filesystem
