/*
 * Keeps track of which node holds which paths and which node edited what, for nodes that share one
 * file tree. Paths are normalised on the way in, so that later comparisons are plain string work
 * in PathsOverlap. Acquire and CheckConflict share conflictLocked, but only Acquire records
 * anything. Locks and edits sit under one shared mutex, taken exclusively by writers and shared by
 * readers; edits are a separate history that Release leaves alone.
 */
#include "swarmtopology/locks.h"

#include <fmt/format.h>

#include <mutex>

#include "base/gostr.h"

namespace vorlan::swarmtopology {

std::string NormalizeLockPath(std::string_view path) {
  const std::string p = base::ToLowerASCII(base::TrimSpace(path));
  // Noted before cleaning, which may drop the trailing slash that marks a folder. " Src/./Lib/ "
  // becomes "src/lib/", while "Src/Lib" becomes "src/lib" and stands for a single path.
  const bool dir = !p.empty() && p.back() == '/';
  std::string cleaned = base::PathClean(p);
  if (cleaned == ".") return "";
  // The root is already "/" after cleaning and must not get a second slash.
  if (dir && cleaned.back() != '/') cleaned += '/';
  return cleaned;
}

bool PathsOverlap(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Only a path ending in "/" covers others. "src/" overlaps "src/a.go" but not "srcgen/a.go", and
  // "src" without the slash matches nothing but itself.
  if (!a.empty() && a.back() == '/' && b.starts_with(a)) return true;
  if (!b.empty() && b.back() == '/' && a.starts_with(b)) return true;
  return false;
}

std::string FileConflict::Error() const {
  return fmt::format("path {} conflicts with {} lock on {} held by node {}", base::GoQuote(RequestedPath), HeldMode,
                     base::GoQuote(HeldPath), HeldBy);
}

base::OrderedJson FileConflict::ToJson() const {
  return base::OrderedJson{
      {"requested_path", RequestedPath}, {"held_by", HeldBy}, {"held_path", HeldPath}, {"held_mode", HeldMode}};
}

base::OrderedJson FileLock::ToJson() const {
  return base::OrderedJson{{"node_id", NodeID}, {"path", Path}, {"mode", Mode}};
}

base::OrderedJson FileEdit::ToJson() const {
  return base::OrderedJson{{"node_id", NodeID}, {"path", Path}, {"time", base::FormatRFC3339Nano(Time)}};
}

FileLockRegistry::FileLockRegistry(std::shared_ptr<base::Clock> clock)
    : clock_(clock ? std::move(clock) : base::RealClock()) {}

namespace {

std::vector<std::string> normaliseAll(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(NormalizeLockPath(p));
  return out;
}

}  // namespace

std::optional<FileConflict> FileLockRegistry::conflictLocked(const std::string& nodeID,
                                                             const std::vector<std::string>& normalised,
                                                             std::string_view mode) const {
  // The caller must hold mu_, shared or exclusive. The first clash found is returned, so others
  // may exist besides it.
  for (const auto& requested : normalised) {
    for (const auto& [holder, held] : locks_) {
      // A node never conflicts with itself and may lock a file inside a folder it already holds.
      if (holder == nodeID) continue;
      for (const auto& lock : held) {
        // Two reads can share a path; a write on either side is enough for a conflict.
        if (mode == kLockRead && lock.Mode == kLockRead) continue;
        if (PathsOverlap(requested, lock.Path)) return FileConflict{requested, holder, lock.Path, lock.Mode};
      }
    }
  }
  return std::nullopt;
}

std::optional<FileConflict> FileLockRegistry::Acquire(const std::string& nodeID,
                                                      const std::vector<std::string>& paths, std::string_view mode) {
  const std::vector<std::string> normalised = normaliseAll(paths);
  std::unique_lock lock(mu_);
  // Check and insertion happen under the same exclusive lock, or two nodes could both pass the
  // check and take the same path. It is all or nothing: a clash on the third path leaves the first
  // two unlocked as well.
  if (auto conflict = conflictLocked(nodeID, normalised, mode)) return conflict;
  // Returns before operator[] below would create an empty entry for the node.
  if (normalised.empty()) return std::nullopt;
  auto& held = locks_[nodeID];
  for (const auto& p : normalised) held.push_back(FileLock{nodeID, p, std::string(mode)});
  return std::nullopt;
}

std::optional<FileConflict> FileLockRegistry::CheckConflict(const std::string& nodeID,
                                                            const std::vector<std::string>& paths,
                                                            std::string_view mode) const {
  const std::vector<std::string> normalised = normaliseAll(paths);
  std::shared_lock lock(mu_);
  // The answer holds only while the mutex does; another node may take the path right after, so a
  // caller that needs the lock must rely on the result of Acquire.
  return conflictLocked(nodeID, normalised, mode);
}

void FileLockRegistry::Release(const std::string& nodeID) {
  std::unique_lock lock(mu_);
  // Drops all of the node's locks at once, and does nothing when it holds none.
  locks_.erase(nodeID);
}

std::vector<FileLock> FileLockRegistry::LocksHeldBy(const std::string& nodeID) const {
  std::shared_lock lock(mu_);
  auto it = locks_.find(nodeID);
  return it == locks_.end() ? std::vector<FileLock>{} : it->second;
}

std::vector<FileLock> FileLockRegistry::AllLocks() const {
  std::shared_lock lock(mu_);
  std::vector<FileLock> out;
  for (const auto& [holder, held] : locks_) out.insert(out.end(), held.begin(), held.end());
  return out;
}

void FileLockRegistry::RecordEdits(const std::string& nodeID, const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const auto& p : paths) {
    std::string n = NormalizeLockPath(p);
    if (!n.empty()) kept.push_back(std::move(n));
  }
  if (kept.empty()) return;
  // One time stamps the whole batch. It is read before the mutex is taken, so concurrent batches
  // may be stored slightly out of time order, and readers have to scan the full list.
  const base::TimePoint now = clock_->Now();
  std::unique_lock lock(mu_);
  for (auto& p : kept) edits_.push_back(FileEdit{nodeID, std::move(p), now});
}

std::vector<FileEdit> FileLockRegistry::EditsSince(const std::string& nodeID, base::TimePoint since,
                                                   const std::vector<std::string>& paths) const {
  std::vector<std::string> filter;
  for (const auto& p : paths) {
    std::string n = NormalizeLockPath(p);
    if (!n.empty()) filter.push_back(std::move(n));
  }
  std::shared_lock lock(mu_);
  std::vector<FileEdit> out;
  for (const auto& e : edits_) {
    // Skips the asking node's own edits and those made exactly at since; only later ones count.
    if (e.NodeID == nodeID || e.Time <= since) continue;
    // Without a filter every remaining edit matches. Blank paths were dropped above, so a list of
    // nothing but blanks also means no filter.
    bool match = filter.empty();
    for (const auto& f : filter) {
      if (PathsOverlap(f, e.Path)) {
        match = true;
        break;
      }
    }
    if (match) out.push_back(e);
  }
  return out;
}

std::vector<FileEdit> FileLockRegistry::EditsByNode(const std::string& nodeID) const {
  std::shared_lock lock(mu_);
  std::vector<FileEdit> out;
  for (const auto& e : edits_) {
    if (e.NodeID == nodeID) out.push_back(e);
  }
  return out;
}

}  // namespace vorlan::swarmtopology
