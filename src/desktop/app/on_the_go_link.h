// The application's side of the phone link: the link itself
// (desktop/phonelink's Link, which owns the listener, its connection, the
// status and the session list the service was told, with their lock) and
// the desktop it drives (app_phonelink.cc builds it over the application),
// with the steps that start, stop and tell the link.
//
// This part has no lock of its own: the link's lock guards the link's state,
// and the desktop takes desktopState.mu only while the link's lock is free.
// The start and the stops run on the caller's thread (start-up, shut-down,
// the settings' switch); the event and the session-list calls come from the
// runtimes' event-loop tasks and never wait. The listener runs on the
// application's tasks, which the desktop's Go starts.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "desktop/app/desktop_state.h"
#include "desktop/bridge/desktop_event.h"
#include "desktop/phonelink/on_the_go.h"

namespace vorlan::desktop::app {

// What the phone link's side needs of the application.
struct OnTheGoLinkHost {
  // The desktop the link drives; never null. It is made before the link
  // and goes after it.
  std::unique_ptr<phonelink::Desktop> desktop;
  // Told the name of each start and stop step (may be unset).
  std::function<void(std::string_view step)> trace;
};

class OnTheGoLink {
 public:
  explicit OnTheGoLink(OnTheGoLinkHost host);
  OnTheGoLink(const OnTheGoLink&) = delete;
  OnTheGoLink& operator=(const OnTheGoLink&) = delete;

  // The link, for its status and for tests.
  phonelink::Link& PhoneLink() { return *link_; }

  // Starts the listener unless one runs (start-up, and the settings'
  // switch turned on).
  void StartListener();
  // Ends the listener; wait as phonelink::Link::Stop has it. The settings'
  // switch waits; the shut-down's stop does not.
  void StopListenerWithWait(bool wait);
  void StopListener() { StopListenerWithWait(true); }
  void StopListenerForShutdown() { StopListenerWithWait(false); }
  // Ends the listener without waiting and leaves the status alone (the
  // application object going away, before its tasks are joined).
  void Cancel() { link_->Cancel(); }
  // Hands one event the window got to the link, under the runtime's
  // persisted session; never waits.
  void PublishRuntimeEvent(const std::shared_ptr<threadRuntime>& rt, const bridge::DesktopEvent& ev);
  // Announces the session list when the visible map changed; called after
  // a runtime is made, reopened, persisted, shut down or removed.
  void NotifySessionsChangedIfNeeded() { link_->NotifySessionsChangedIfNeeded(); }

 private:
  void trace(std::string_view step) {
    if (trace_) trace_(step);
  }

  std::function<void(std::string_view)> trace_;
  // Declared in this order: the desktop outlives the link.
  const std::unique_ptr<phonelink::Desktop> desktop_;
  const std::unique_ptr<phonelink::Link> link_;
};

// The persisted session a runtime's events go to the phone under (trimmed;
// "" when it has none).
std::string onTheGoPersistedSessionID(const std::shared_ptr<threadRuntime>& rt);

}  // namespace vorlan::desktop::app
