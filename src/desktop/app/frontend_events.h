// The events the front end emits to the application (the shell's
// on_frontend_event hands each to Dispatch): listeners by event name, each
// run on the dispatching caller's thread.
//
// Locks: mu_ guards the listener table and is a leaf; no listener runs
// under it, so a listener may add or remove listeners.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/json.h"

namespace vorlan::desktop::app {

class FrontendEvents {
 public:
  using Listener = std::function<void(const base::Json&)>;

  // Adds a listener for name; the answer removes it.
  std::function<void()> On(const std::string& name, Listener fn);
  void Dispatch(const std::string& name, const base::Json& payload);
  size_t ListenerCount();

 private:
  std::mutex mu_;
  std::map<int, std::pair<std::string, Listener>> listeners_;
  int next_ = 0;
};

}  // namespace vorlan::desktop::app
