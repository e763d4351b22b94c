// The application's start-up and shut-down (app_lifecycle.cc): the shell's
// start-up hook and shut-down hook with their steps in their order, the
// steps the window's attachment runs (the quick-prompt shortcut,
// quick_prompt.cc, and the voice hooks), the Safari bridge's close,
// quitting, and the analytics consumer start-up makes and shut-down closes.
// Each step tells lifecycleTrace its name as it runs.
//
// Threads and locks: none of its own. ServiceStartup runs on the shell's
// start-up hook; the login-shell capture it begins with runs before other
// threads start, since it sets the process environment. ServiceShutdown
// runs on the shell's shut-down hook and closes each runtime that leaves
// the table on a thread of its own, waiting shutdownCloseLimit for them
// all. The consumer and the runtimes' removal functions are guarded by the
// desktop state's lock, desktopState.mu; the parts the steps drive own
// their locks, and none is called while desktopState.mu is held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/app/desktop_state.h"
#include "desktop/app/window_outlets.h"

namespace vorlan::analytics {
struct ClientOptions;
}

namespace vorlan::desktop::updates {
class Updater;
}
namespace vorlan::desktop::voice {
class Voice;
}
namespace vorlan::desktop::safari {
class Operations;
}

namespace vorlan::desktop::app {

class DesktopTelemetryConsumer;
class MainWindowGeometry;
class DetachedWindows;
class OnTheGoLink;
class Orchestration;
class CloudEnvironments;

struct AppLifecycleHost {
  DesktopState& state;
  WindowOutlets& window;
  // The parts the steps drive, held by the application object by handle
  // and made after this part (the workflows and the environments in the
  // application object's constructor body): looked up when a step runs.
  std::function<MainWindowGeometry&()> geometry;
  std::function<DetachedWindows&()> detached;
  std::function<safari::Operations&()> safari;
  std::function<updates::Updater&()> updates;
  std::function<voice::Voice&()> voice;
  std::function<OnTheGoLink&()> onTheGo;
  std::function<Orchestration&()> workflows;
  std::function<CloudEnvironments&()> environments;
};

class AppLifecycle {
 public:
  explicit AppLifecycle(AppLifecycleHost host) : host_(std::move(host)) {}

  // The shell's start-up hook: login-shell environment, context, state,
  // workflow folders and scheduler, analytics, mobile link, update checks.
  // Every step logs and goes on; never fails.
  base::Result<void> ServiceStartup(const base::Context& ctx);
  // The shell's shut-down hook; runtimes get shutdownCloseLimit to close.
  // Never fails.
  base::Result<void> ServiceShutdown();
  // MarkQuitting, then the shell application is destroyed on its UI thread.
  void quitApplication();

  // Steps the window's attachment runs; the settings page reloads the
  // shortcut too when it changes.
  base::Result<void> reloadQuickPromptHotkey();
  void registerRealtimeTranscriptionHooks();
  // The stop sequence's step: closes the Safari bridge when it was ever
  // made (a failure is logged at warn); the view stays.
  void closeSafariAutomationForShutdown();

  // Tells lifecycleTrace the step's name, when it is set.
  void Trace(std::string_view step) {
    if (lifecycleTrace) lifecycleTrace(step);
  }

  // Test seam: told the name of each start-up, shut-down and stub step as
  // it runs. Set before the shell starts; read without a lock.
  std::function<void(std::string_view step)> lifecycleTrace;

  // The context the start-up hook was given; written once by it.
  std::shared_ptr<const base::Context> ctx;

  // ---- Product analytics (analytics.cc): the consumer is set at start-up
  // under desktopState.mu; each local runtime adds its removal function under
  // desktopState.mu (write). Shut-down closes the consumer after the runtimes. ----
  std::shared_ptr<DesktopTelemetryConsumer> telemetryConsumer;
  std::vector<std::function<void()>> telemetryUnsubscrs;
  // Test seam: adjusts the analytics client's settings (address, limits).
  std::function<void(analytics::ClientOptions&)> telemetryClientSetup;
  base::Duration telemetryCloseLimit = std::chrono::seconds(2);
  // How long the shut-down waits for the thread runtimes to close; one still
  // closing then is let go while the process ends. Tests that go on in the
  // same process after a shut-down wait for them all.
  base::Duration shutdownCloseLimit = std::chrono::seconds(3);

 private:
  // Closes runtimes that have left the table, each on a thread of its own,
  // waiting at most shutdownCloseLimit for all of them.
  void closeThreadRuntimesForShutdown(const std::vector<std::shared_ptr<threadRuntime>>& list);

  const AppLifecycleHost host_;
};

}  // namespace vorlan::desktop::app
