// What the window reads when it loads (window_bootstrap.cc): the run
// settings it shows (State, the active thread's runtime's when there is
// one, else the desktop's last ones) and the bootstrap record with the
// settings, the workspaces, the active workspace's threads and the model
// options. Each emits its call result.
//
// Locks: none of its own. The desktop state's lock is held for reading
// while the record is copied out; the thread list, the model options and
// the emitters are called after it is released.
#pragma once

#include "base/error.h"
#include "desktop/app/app_outlets.h"
#include "desktop/app/desktop_state.h"
#include "desktop/records/records.h"

namespace vorlan::desktop::app {

class ThreadList;
class ModelOptions;

struct WindowBootstrapHost {
  DesktopState& state;
  AppOutlets outlets;
  ThreadList& threads;
  ModelOptions& models;
};

class WindowBootstrap {
 public:
  explicit WindowBootstrap(WindowBootstrapHost host) : host_(std::move(host)) {}

  // Loads the desktop state, then State().
  base::Result<AppState> Initialize();
  // Emits the call result "Bootstrap" on every way out.
  base::Result<DesktopBootstrap> Bootstrap();
  // The run settings the window shows; emits the call result "State".
  AppState State();

 private:
  base::Result<DesktopBootstrap> buildBootstrap();

  const WindowBootstrapHost host_;
};

}  // namespace vorlan::desktop::app
