// The thread runtimes: finding, making, reopening, cancelling and closing
// the runtime of a thread (send.cc), the in-process agent of a thread
// (local_runtime.cc), a thread run in a cloud environment
// (remote_runtime.cc), the launch options and worktree runtimes
// (launch_runtime.cc), and the branch name a prompt suggests
// (branch_suggestion.cc).
//
// Locks: none of its own. The desktop state's lock is never held while a
// runtime is built, a runner is started, cancelled or closed, or a log line
// or event goes out; the table's changes and the active thread's mirror
// are made under one write hold of it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/task_group.h"
#include "desktop/app/app_outlets.h"
#include "desktop/app/desktop_state.h"
#include "desktop/records/launch.h"
#include "desktop/records/orch_records.h"

namespace vorlan::agent {
class Agent;
struct WindowSavePayload;
}  // namespace vorlan::agent
namespace vorlan::config {
class Config;
}
namespace vorlan::context {
class SafariBridge;
}
namespace vorlan::remote {
struct RemoteInit;
}
namespace vorlan::telemetry::sessionpersist {
struct Metadata;
}

namespace vorlan::desktop::app {

class WorkspaceList;

// The account status and the access token of a sign-in.
struct runtimeSignIn {
  DesktopAuthStatus status;
  std::string token;
};

struct ThreadRuntimesHost {
  DesktopState& state;
  WorkspaceList& workspaces;
  AppOutlets outlets;
  base::TaskGroup& tasks;
  // The user's configuration (the override's when set), loaded.
  std::function<std::shared_ptr<config::Config>()> userConfig;
  // The desktop's browser settings into cfg (in memory).
  std::function<void(config::Config* cfg)> applyBrowserSettings;
  // The sign-in from cfg (null: a fresh configuration), renewed when
  // refresh is set. Never fails.
  std::function<runtimeSignIn(std::shared_ptr<config::Config> cfg, bool refresh)> signIn;
  // The folder's linked project id ("" when none), and the account
  // service's address.
  std::function<std::string(const std::string& folder, const config::Config* cfg,
                            const DesktopAuthStatus* status, const std::string& token)>
      linkedProject;
  std::function<std::string(const config::Config* cfg)> apiBaseURL;
  // The browser tools' bridge every runtime context gets.
  std::function<std::shared_ptr<context::SafariBridge>()> safariBridge;
  // Product analytics listen to a new local agent's bus.
  std::function<void(agent::Agent& a)> watchAgent;
  // Tells the mobile link the session list may have changed.
  std::function<void()> sessionsChanged;
  // The agent definition of the workflow store.
  std::function<base::Result<OrchAgentDefinition>(const std::string& id)> orchAgent;
};

// A saved thread's launch: the local launch without metadata, else the
// normal form of its launch fields.
DesktopLaunchConfig launchConfigFromMetadata(const telemetry::sessionpersist::Metadata* meta);
// The metadata's trimmed workspace root when set, else the trimmed fallback.
std::string workspaceRootFromMetadata(const telemetry::sessionpersist::Metadata* meta,
                                      const std::string& fallback);

class ThreadRuntimes {
 public:
  explicit ThreadRuntimes(ThreadRuntimesHost host) : host_(std::move(host)) {}

  // Makes sure the active thread has a runtime with a runner.
  base::Result<void> ensureRunner();
  // ensureRunner's work; the runtime it found or made for the active thread.
  base::Result<std::shared_ptr<threadRuntime>> ensureRunnerRuntime();
  // The runtime of a named saved thread, found or made without opening the
  // thread: the active thread, the defaults for new threads and the active
  // project stay as they are.
  base::Result<std::shared_ptr<threadRuntime>> ensureThreadRuntime(const std::string& thread_id);
  // Both forms' making of a runtime; activate: it is the active thread's.
  base::Result<std::shared_ptr<threadRuntime>> buildThreadRuntime(
      const std::string& ws_id, const std::string& ws_path, const std::string& thread,
      threadProfile profile, const DesktopLaunchConfig& pending, bool activate);
  // The conversation as it was saved; none while the runner runs or when it
  // has no local agent.
  std::optional<windowMark> persistRuntimeThreadSnapshot(const std::shared_ptr<threadRuntime>& rt);
  void CancelRun();
  void CancelRunForThread(const std::string& thread_id);
  // Emits the call result "ShutdownThreadAgent".
  base::Result<void> ShutdownThreadAgent(const std::string& thread_id);
  // Closes a runtime that has left the table (never under desktopState.mu).
  void closeThreadRuntime(const std::shared_ptr<threadRuntime>& rt);

  // ---- Local thread runtime (local_runtime.cc) ----
  // An in-process agent for the folder (blank: the active workspace's, else
  // the current folder), signed in, with the profile's run settings; not
  // registered.
  // A runtime made for a saved thread takes that thread's session after
  // ResetSession: the start its folder is named by (so the session store and
  // the metadata keep writing that folder, and the listing keeps its start)
  // and checkpoints on that folder (so those made now are found with the
  // earlier ones after a restart). Nothing for a thread not saved yet.
  void adoptSavedSession(const std::shared_ptr<threadRuntime>& rt, const std::string& thread_id);
  base::Result<std::shared_ptr<threadRuntime>> newLocalThreadRuntime(
      const std::string& workspace_id, const std::string& workspace_path,
      const std::string& workspace_root, threadProfile profile);
  // The folder an agent runs in: the given one (trimmed), else the active
  // workspace's, else the current folder ("getwd: …" when that fails);
  // absolute and clean.
  base::Result<std::string> resolveAgentFolder(const std::string& given);
  // Applies an orchestration agent to the profile; its model, trimmed. An
  // id that could name a file outside the agents folder is refused before
  // anything is read.
  base::Result<std::string> resolveOrchestrationAgent(threadProfile& profile,
                                                      const std::string& agent_id);
  // How long a local runtime waits for the sign-in refresh.
  base::Duration localAuthRefreshLimit = std::chrono::seconds(8);
  // Test seams: options appended after the local agent's own, and a hook
  // that sees the agent right after it is built.
  std::vector<std::function<void(agent::Agent&)>> localAgentOptions;
  std::function<void(agent::Agent&)> localAgentPrepare;

  // ---- Branch-name suggestion (branch_suggestion.cc) ----
  // A branch name for the task a prompt describes, asked of a one-shot
  // agent for the folder (blank: the active workspace, else the working
  // folder) signed in as the user; the local task branch when there is no
  // sign-in or no answer. Fails only when the desktop state cannot load.
  // Emits the call result "GenerateBranchNameSuggestion" on every return.
  base::Result<std::string> GenerateBranchNameSuggestion(const std::string& folder,
                                                         const std::string& prompt);
  // How long the agent's branch-naming call may take.
  base::Duration branchNameSuggestionLimit = std::chrono::seconds(15);

  // ---- Launch configuration and worktrees (launch_runtime.cc) ----
  // The launch options of a workspace (blank id: the active one); emits the
  // call result "GetLaunchOptions". Fails only when the state cannot load.
  base::Result<std::optional<DesktopLaunchOptions>> GetLaunchOptions(
      const std::string& workspace_id);
  DesktopLaunchOptions discoverLaunchOptions(const std::string& folder);
  // The seams' bodies: a new runtime for the profile's launch, a worktree
  // runtime, and the reopening of a saved thread.
  base::Result<std::shared_ptr<threadRuntime>> createThreadRuntimeImpl(
      const std::string& workspace_id, const std::string& folder, const std::string& prompt,
      threadProfile profile);
  base::Result<std::shared_ptr<threadRuntime>> createWorktreeRuntime(
      const std::string& workspace_id, const std::string& folder, const std::string& prompt,
      threadProfile profile);
  base::Result<std::shared_ptr<threadRuntime>> reopenThreadRuntimeImpl(
      const std::string& workspace_id, const std::string& folder, const std::string& thread_id,
      const telemetry::sessionpersist::Metadata& meta, threadProfile profile);
  // A thread run in a cloud environment (remote_runtime.cc): signed in,
  // the folder's project detected, the environment created when none is
  // given (within remoteEnvironmentCreateLimit), the remote-runtime client
  // wrapped as the desktop runner. Not registered.
  base::Result<std::shared_ptr<threadRuntime>> newRemoteThreadRuntime(
      const std::string& workspace_id, const std::string& folder, const std::string& root,
      const std::string& remote_runtime_id, const threadProfile& profile);

  // How long creating a cloud environment may take.
  base::Duration remoteEnvironmentCreateLimit = std::chrono::seconds(120);
  // Test seam: told the start data of each remote-runtime client made.
  std::function<void(const remote::RemoteInit&)> remoteRunnerCreated;

  // Seams to the parts that build and watch runtimes. Each is set by NewApp
  // to its interim body and may be replaced before the first send.
  //   createThreadRuntime: workspace id, folder, prompt, profile.
  //   reopenThreadRuntime: workspace id, folder, thread id, metadata, profile.
  std::function<base::Result<std::shared_ptr<threadRuntime>>(
      const std::string&, const std::string&, const std::string&, const threadProfile&)>
      createThreadRuntime;
  std::function<base::Result<std::shared_ptr<threadRuntime>>(
      const std::string&, const std::string&, const std::string&,
      const telemetry::sessionpersist::Metadata&, const threadProfile&)>
      reopenThreadRuntime;
  std::function<std::string(const std::string& prompt)> desktopGenerateBranchName;
  std::function<void(const std::shared_ptr<threadRuntime>&)> startEventLoopForRuntime;
  std::function<void(const std::shared_ptr<threadRuntime>&, const agent::WindowSavePayload*)>
      persistThreadMetadata;

 private:
  ThreadRuntimesHost host_;
};

}  // namespace vorlan::desktop::app
