// The desktop's cloud environments behind one front door: a repository's
// environment definitions (one Dockerfile per tag and defaults.json in its
// `.vorlan` folder, through envfiles) merged with the account service's
// images and builds (cloud_env_catalogue.cc), queued builds with their
// secrets and the build-log streams that relay a build's log to the window
// (cloud_env_builds.cc), the auto-generate thread and commit-and-build
// (cloud_env_generate.cc). The records and the plain rules are in
// cloud_env.h (cloud_env_rules.cc).
//
// The application object keeps one CloudEnvironments and forwards its
// environment operations to it; what they need of the application (the
// workspace a call names, the configuration, the saved sign-in, project
// detection, the account service's address, call results and build-log
// events for the window, a task to stream on, git, and the local thread
// auto-generate runs in) comes through CloudEnvHost. Each operation
// resolves the environment context first and emits its call result under
// its own name on every way out, inner operations' first.
//
// Secrets: values from a secrets text or an environment file go to the
// account service in the build request, or into the auto-generate thread's
// provided secrets; never into a prompt, a log line or a window event.
//
// Threads: every public method may be called from any thread.
// - streamsMu_ (a leaf: nothing else is taken while it is held, and no
//   cancel function is called under it) guards the build-log registry. A
//   stream is registered before its task starts and leaves the registry
//   when the task ends, just before its last event; each stream reads on a
//   task of the host's (host.go) with a context of its own, cancelled by
//   StopBuildLogs or CancelBuildLogStreams. The host's tasks use this
//   object: they end before it goes (the application joins its tasks
//   first).
// - Every read-change-write of defaults.json by these operations holds one
//   process-wide mutex (cloud_env_internal.h), a leaf too.
// - No host callback is called under either lock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/cloudenv/cloud_env.h"
#include "desktop/records/launch.h"
#include "desktop/records/records.h"

namespace vorlan::config {
class Config;
}

namespace vorlan::desktop::app {

// The workspace a call names: its id and folder; the folder is empty when
// no workspace has that id.
struct cloudEnvWorkspace {
  std::string id;
  std::string path;
};

// The saved sign-in: the account status and its access token.
struct cloudEnvSignIn {
  DesktopAuthStatus status;
  std::string token;
};

// The local thread auto-generate starts in the workspace: its run settings
// and the prompt it is sent; the secrets reach the thread's tools as its
// provided secrets, never through the prompt.
struct cloudEnvAutoGenerateThread {
  std::string workspaceID;
  std::string prompt;
  std::string mode;
  std::string reasoningEffort;
  std::string systemPromptID;
  std::string model;
  std::map<std::string, std::string> secrets;
};

// What the environment operations need of the application. All are set by
// the application before the first call; none is called under a lock of
// this package.
struct CloudEnvHost {
  // The workspace id names (blank: the active one), once the desktop state
  // is loaded; failing only when it cannot load.
  std::function<base::Result<cloudEnvWorkspace>(const std::string& id)> workspace;
  // The user's configuration, loaded afresh.
  std::function<std::shared_ptr<config::Config>()> config;
  // The saved sign-in, without a refresh.
  std::function<cloudEnvSignIn(std::shared_ptr<config::Config> cfg)> signIn;
  // The account service's project for a folder.
  std::function<desktopProjectInfo(const std::string& folder, const config::Config* cfg,
                                   const DesktopAuthStatus* status, const std::string& token)>
      detectProject;
  // The account service's address.
  std::function<std::string(const config::Config* cfg)> apiBaseURL;
  // One call result for the window (err null on success).
  std::function<void(const char* op, const base::OrderedJson& result, const base::Error* err)> callResult;
  // One "environment:build-log" event for the window.
  std::function<void(const DesktopEnvironmentBuildLogEvent& ev)> buildLog;
  // Runs a task that may outlive the call that started it.
  std::function<void(std::function<void()> task)> go;
  // git -C folder args...: the trimmed output, or "git <args>: <cause>".
  std::function<base::Result<std::string>(const std::string& folder, const std::vector<std::string>& args)> git;
  // Starts the auto-generate thread and sends its prompt; the thread's id.
  std::function<base::Result<std::string>(const cloudEnvAutoGenerateThread& thread)> startAutoGenerateThread;
};

class CloudEnvironments {
 public:
  explicit CloudEnvironments(CloudEnvHost host);
  CloudEnvironments(const CloudEnvironments&) = delete;
  CloudEnvironments& operator=(const CloudEnvironments&) = delete;

  // ---- The catalogue (cloud_env_catalogue.cc) ----
  base::Result<DesktopEnvironmentListResult> List(const std::string& workspace_id);
  base::Result<DesktopEnvironmentDefaultResult> GetDefault(const std::string& workspace_id);
  base::Result<DesktopEnvironmentDefaultResult> SetDefault(const std::string& workspace_id, const std::string& tag);
  base::Result<DesktopEnvironmentDetails> GetDetails(const std::string& workspace_id, const std::string& tag);
  base::Result<DesktopEnvironmentSizeConfigResult> GetSizeConfig(const std::string& workspace_id,
                                                                 const std::string& tag);
  base::Result<DesktopEnvironmentSizeConfigResult> SaveSizeConfig(const std::string& workspace_id,
                                                                  const std::string& tag, const std::string& size);
  base::Result<DesktopEnvironmentDeleteResult> Delete(const std::string& workspace_id, const std::string& tag,
                                                      std::optional<bool> delete_remote,
                                                      std::optional<bool> delete_local);
  // The environment context of one call: the workspace and its repository
  // root, the configuration, the sign-in, the project, and an account
  // client only when the remote side is available.
  base::Result<desktopEnvironmentContext> ResolveContext(const std::string& workspace_id);

  // ---- Builds and their log streams (cloud_env_builds.cc) ----
  base::Result<DesktopEnvironmentBuildResult> QueueBuild(const std::string& workspace_id,
                                                         const EnvironmentBuildRequest& req);
  base::Result<DesktopEnvironmentBuildLogStreamStart> StartBuildLogs(const std::string& workspace_id,
                                                                     const std::string& tag);
  base::Result<void> StopBuildLogs(const std::string& stream_id);
  // Takes every registered stream out of the registry, then cancels each;
  // emits nothing (shut-down's way).
  void CancelBuildLogStreams();
  // The streams registered now.
  size_t BuildLogStreamCount();

  // ---- Auto-generate and commit-and-build (cloud_env_generate.cc) ----
  base::Result<DesktopEnvironmentAutoGenerateContext> GetAutoGenerateContext(const std::string& workspace_id);
  base::Result<DesktopEnvironmentAutoGenerateResult> StartAutoGenerate(const std::string& workspace_id,
                                                                       const std::string& tag,
                                                                       const std::string& secrets_text,
                                                                       const std::string& custom_instructions);
  base::Result<DesktopEnvironmentCommitAndBuildResult> CommitAndBuild(const std::string& workspace_id,
                                                                      const EnvironmentCommitAndBuildRequest& req);

 private:
  // Emits op's call result (the record, or null and the error) and hands r
  // back.
  template <class R>
  base::Result<R> emitResult(const char* op, base::Result<R> r);
  base::Result<void> emitResult(const char* op, base::Result<void> r);
  base::Result<DesktopEnvironmentBuildLogStreamStart> startBuildLogs(const std::string& workspace_id,
                                                                     const std::string& tag);
  void registerStream(std::shared_ptr<environmentBuildLogStream> stream);
  std::shared_ptr<environmentBuildLogStream> finishStream(const std::string& id);

  const CloudEnvHost host_;
  std::mutex streamsMu_;
  std::map<std::string, std::shared_ptr<environmentBuildLogStream>> streams_;  // guarded by streamsMu_
};

}  // namespace vorlan::desktop::app
