/*
 * Keeps listeners under rising ids in an ordered map, so a dispatch runs the matching ones in the
 * order they were added.
 */
#include "desktop/app/frontend_events.h"

#include <vector>

namespace vorlan::desktop::app {

std::function<void()> FrontendEvents::On(const std::string& name, Listener fn) {
  int id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++next_;
    listeners_[id] = {name, std::move(fn)};
  }
  // The remover points back at this object and must not be called after it is destroyed; calling
  // it twice does no harm.
  return [this, id] {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
  };
}

void FrontendEvents::Dispatch(const std::string& name, const base::Json& payload) {
  std::vector<Listener> fns;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, l] : listeners_) {
      if (l.first == name) fns.push_back(l.second);
    }
  }
  for (auto& fn : fns) fn(payload);
}

size_t FrontendEvents::ListenerCount() {
  std::lock_guard lock(mu_);
  return listeners_.size();
}

}  // namespace vorlan::desktop::app
