/*
 * Keeps a map from path text to modification time behind a reader-writer lock, with free functions
 * that check for a null tracker before forwarding to the methods.
 */
#include "filestate/filestate.h"

#include <mutex>

namespace vorlan::filestate {

void Tracker::Record(const std::string& path, TimePoint mod_time) {
  std::unique_lock lock(mu_);
  // A plain insert would keep the older time when the path is already present.
  mod_times_.insert_or_assign(path, mod_time);
}

std::pair<TimePoint, bool> Tracker::Get(const std::string& path) const {
  std::shared_lock lock(mu_);
  auto it = mod_times_.find(path);
  // The flag, not the time, tells a missing entry from one recorded with the zero time.
  if (it == mod_times_.end()) return {TimePoint{}, false};
  return {it->second, true};
}

void Tracker::Remove(const std::string& path) {
  std::unique_lock lock(mu_);
  mod_times_.erase(path);
}

std::shared_ptr<Tracker> NewTracker() { return std::make_shared<Tracker>(); }

void Record(Tracker* tracker, const std::string& path, TimePoint mod_time) {
  if (tracker != nullptr) tracker->Record(path, mod_time);
}

std::pair<TimePoint, bool> Get(const Tracker* tracker, const std::string& path) {
  if (tracker == nullptr) return {TimePoint{}, false};
  return tracker->Get(path);
}

void Remove(Tracker* tracker, const std::string& path) {
  if (tracker != nullptr) tracker->Remove(path);
}

}  // namespace vorlan::filestate
