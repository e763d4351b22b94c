// The desktop state: the settings, the workspaces, the active workspace and
// thread, the defaults for the next new thread, the table of thread
// runtimes and the mirror of the active thread's run, all under one
// reader-writer lock (mu), since a thread switch changes them together.
// The state files (settings.json, workspaces.json) are loaded once per
// process and written from here.
//
// Locks: mu guards every field below it. Methods whose names end in Locked
// expect the caller to hold mu (for writing when they change anything);
// nothing here calls a runner, builds a runtime, logs or emits, so the
// other parts may call them under their hold. The other parts take mu for
// their lookups only and let it go before they call a runner or the shell.
// The application object's own fields that mu still guards (the shell and
// its window, quitting, the sign-in's flag) are said in app.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/bridge/mode.h"
#include "desktop/bridge/runner.h"
#include "desktop/records/launch.h"
#include "desktop/records/reasoning.h"
#include "desktop/records/records.h"
#include "desktop/records/run_failures.h"
#include "tools/effects.h"

namespace vorlan::context {
class AppContext;
}
namespace vorlan::agent {
class Agent;
}
namespace vorlan::checkpoint {
class Manager;
}
namespace vorlan::telemetry::sessionpersist {
class Engine;
}

namespace vorlan::desktop::app {

// The run settings of one thread; also the application's default profile.
struct threadProfile {
  bridge::Mode Mode;
  std::string Model;  // "orch:<id>" names an orchestration agent
  std::string OrchestrationAgentID;
  std::string OrchestrationAgentName;
  std::string ReasoningEffort;
  std::string SystemPromptID;
  std::string ExperienceMode;
  DesktopLaunchConfig LaunchConfig;
  int MaxTurns = 0;
  int MaxContextTokens = 0;
  std::string SystemPromptOverride;
  // Tool guard installed in the agent: (tool name, arguments, what the tool
  // declares it does) -> allowed, reason. Absent when not set.
  std::function<std::pair<bool, std::string>(const std::string&, const base::Json&, const tools::ToolEffects&)>
      BeforeToolExec;
};

// Drops the six fields an orchestration agent brings to a profile.
void ClearOrchestrationFields(threadProfile& p);

// One thread's live run. A runtime whose runner is absent counts as none.
// Its workspace fields and profile are read and written under the desktop
// state's lock once the runtime is in the table.
struct threadRuntime {
  std::string threadID;
  std::string workspaceID;
  std::string workspacePath;
  std::string workspaceRoot;
  std::string launchRuntimeID;
  std::shared_ptr<context::AppContext> appContext;
  std::shared_ptr<desktopRunner> runner;
  std::shared_ptr<telemetry::sessionpersist::Engine> sessionPersist;
  std::shared_ptr<checkpoint::Manager> checkpointMgr;
  std::weak_ptr<agent::Agent> localAgent;  // the local runner's agent; none for a remote runtime
  threadProfile profile;
  std::string terminalStream;
  desktopReasoningState reasoningState;
  std::function<base::Result<void>()> cleanup;
  std::mutex streamMu;  // guards streaming, pendingStarts and sentPrompt
  bool streaming = false;
  // Starts the relay task is to serve after the current run; negative when
  // it has already served runs whose start call has not arrived yet.
  int pendingStarts = 0;
  // The prompt a send starts the next run with and the conversation as it
  // found it, taken by that run's relay (a run without it came from no
  // prompt of the user's).
  struct sentPromptRun {
    std::string prompt;
    windowMark before;
  };
  std::optional<sentPromptRun> sentPrompt;
};

using runtimeTable = std::map<std::string, std::shared_ptr<threadRuntime>>;

class DesktopState {
 public:
  // now: the clock of creation and last-use times (Unix seconds).
  explicit DesktopState(std::function<int64_t()> now);
  DesktopState(const DesktopState&) = delete;
  DesktopState& operator=(const DesktopState&) = delete;

  // Loads settings.json and workspaces.json once per process (see
  // state_load_test.cc); every call until one succeeds tries again.
  base::Result<void> ensureLoaded();
  // Whether a first load with no saved workspace makes the process's working
  // folder one (the active one). The desktop program turns it off: a user's
  // projects are the folders the user opened, not wherever the program was
  // launched from. Set before the first load.
  bool addWorkingFolderOnFirstLoad = true;

  // ---- callers hold mu ----
  void applyStartupModelOverrideLocked();
  bool hasWorkspaceLocked(std::string_view id) const;
  base::Result<void> saveWorkspaceStateLocked();
  base::Result<void> saveSettingsLocked();
  threadProfile defaultProfileLocked() const;
  // The mirror follows the active thread's runtime, or the defaults when it
  // has none.
  void syncActiveRuntimeLocked();
  // The runtime of id with a runner, or null.
  std::shared_ptr<threadRuntime> runtimeWithRunnerLocked(const std::string& id) const;
  // The path of the workspace id, trimmed; "" when there is none.
  std::string workspacePathLocked(const std::string& id) const;

  mutable std::shared_mutex mu;
  bool loaded = false;
  DesktopSettings settings;
  std::vector<WorkspaceEntry> workspaces;
  std::string activeWorkspaceID;
  std::string activeThreadID;
  DesktopLaunchConfig pendingLaunchConfig;
  bool threadSwitching = false;
  std::optional<runtimeTable> runtimes;

  // The active run mirror: the active thread's runner and run settings, or
  // the defaults for a new thread.
  std::shared_ptr<desktopRunner> runner;
  bridge::Mode mode;
  std::string root;
  std::string systemPromptID;
  std::string model;
  std::string startupModel;
  std::shared_ptr<telemetry::sessionpersist::Engine> sessionPersist;
  threadProfile lastProfile;

 private:
  base::Result<void> loadLocked();
  std::function<int64_t()> now_;
};

}  // namespace vorlan::desktop::app
