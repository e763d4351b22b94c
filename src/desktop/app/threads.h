// Threads (threads.cc): every listing is built afresh from the session
// index, the sessions' metadata and the live runtime table; opening makes a
// saved thread's workspace and run settings current; renaming, deleting, a
// new draft, switching the active thread, the saved-session list and
// search. Also a saved thread's timeline (timeline_load.cc) and the
// desktop's view of a thread in the session store (thread_metadata.cc).
//
// Locks: none of its own. The desktop state's lock is taken for the
// table's and the state's reads and changes only; runtimes leaving the
// table are closed, windows retitled or closed and events emitted after it
// is let go.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app/app_outlets.h"
#include "desktop/app/desktop_state.h"
#include "desktop/records/timeline.h"

namespace vorlan::agent {
struct WindowSavePayload;
}

namespace vorlan::desktop::app {

class WorkspaceList;

struct ThreadListHost {
  DesktopState& state;
  WorkspaceList& workspaces;
  AppOutlets outlets;
  // Creation and last-use times (Unix seconds).
  std::function<int64_t()> now;
  // Applies an orchestration agent to the profile; its model, trimmed.
  std::function<base::Result<std::string>(threadProfile& profile, const std::string& agent_id)>
      resolveOrchestrationAgent;
  // Opens a saved thread (the application's seam over openThreadInnerImpl).
  std::function<base::Result<void>(const std::string& thread_id)> openThread;
  // Closes a runtime that has left the table (never under the state's lock).
  std::function<void(const std::shared_ptr<threadRuntime>&)> closeRuntime;
  // Tells the mobile link the session list may have changed.
  std::function<void()> sessionsChanged;
  // The thread's detached window: retitled, or closed telling nobody.
  std::function<void(const std::string& thread_id, const std::string& title)> retitleWindow;
  std::function<void(const std::string& thread_id)> closeWindow;
};

class ThreadList {
 public:
  explicit ThreadList(ThreadListHost host) : host_(std::move(host)) {}

  base::Result<std::vector<ThreadEntry>> ListThreads(const std::string& workspace_id, int limit,
                                                     int offset);
  base::Result<std::vector<ThreadEntry>> listThreadsInner(const std::string& workspace_id,
                                                          int limit, int offset);
  base::Result<void> openThreadInnerImpl(const std::string& session_id);
  base::Result<void> OpenThread(const std::string& session_id);
  base::Result<ThreadEntry> RenameThread(const std::string& session_id, const std::string& title);
  base::Result<void> DeleteThread(const std::string& session_id);
  base::Result<void> NewThread(const std::string& workspace_id, const DesktopLaunchConfig* launch);
  base::Result<void> SetActiveThread(const std::string& session_id);
  base::Result<std::vector<SessionEntry>> ListSessions(int limit, int offset);
  base::Result<std::vector<ThreadEntry>> SearchThreads(const std::string& query,
                                                       const std::string& workspace_id);

  // The saved thread as timeline items; emits the call result
  // "LoadThreadTimeline" on every return.
  base::Result<std::vector<ThreadTimelineItem>> LoadThreadTimeline(const std::string& session_id);
  base::Result<std::vector<ThreadTimelineItem>> loadThreadTimelineInner(
      const std::string& session_id);

  // The thread's metadata.toml record and index entry; nothing without a
  // runtime context; failures are silent.
  void persistThreadMetadataImpl(const std::shared_ptr<threadRuntime>& rt,
                                 const agent::WindowSavePayload* snap);

 private:
  ThreadListHost host_;
};

}  // namespace vorlan::desktop::app
