// Prompt sending (send.cc): a prompt for a thread becomes a run, or a
// nudge of the running one.
//
// Locks: sendMu_ is taken before the desktop state's lock and held by a
// draft send for its whole run, so two quick draft sends never make two
// threads for one prompt. The state's lock is never held while a runtime
// is built, a runner is started or nudged, or a log line or event goes out.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/app/app_outlets.h"
#include "desktop/app/desktop_state.h"
#include "desktop/records/launch.h"

namespace vorlan::desktop::app {

class ThreadRuntimes;

struct PromptSendingHost {
  DesktopState& state;
  ThreadRuntimes& runtimes;
  AppOutlets outlets;
  // One line of the split-pane trace.
  std::function<void(const std::string& line)> splitPaneLog;
};

class PromptSending {
 public:
  explicit PromptSending(PromptSendingHost host) : host_(std::move(host)) {}

  // A prompt for a thread (empty id: the draft of the active workspace)
  // becomes a run, or a nudge of the running one. The thread id comes back
  // also with a failure: empty before a thread was resolved, else the
  // resolved one.
  struct SendPromptResult {
    std::string threadID;
    base::Result<void> result = base::Ok();
  };
  SendPromptResult SendPrompt(const std::string& prompt, const std::vector<std::string>& images,
                              const std::vector<std::string>& file_paths,
                              const std::string& thread_id, const std::string& workspace_id,
                              const DesktopPromptLaunchSettings* launch_settings);
  // A run just started in folder: when other threads run there too, the
  // window is told so (type "folder_shared", the others' ids), and offers
  // its worktree launch.
  void tellOfThreadsSharingTheFolder(const std::shared_ptr<threadRuntime>& rt,
                                     const std::string& thread_id, const std::string& folder);
  base::Result<void> resolvePromptTarget(const std::string& thread_id,
                                         const std::string& workspace_id);

  // Seams set by NewApp to their interim bodies. The profile's form is
  // called with the state's lock held for writing.
  std::function<base::Result<void>(const std::string& thread_id)> openThreadInner;
  std::function<base::Result<void>(threadProfile&, const DesktopPromptLaunchSettings*)>
      applyPromptLaunchSettingsToProfile;
  std::function<base::Result<void>(const std::shared_ptr<threadRuntime>&,
                                   const DesktopPromptLaunchSettings*)>
      applyPromptLaunchSettingsToRuntime;

 private:
  PromptSendingHost host_;
  std::mutex sendMu_;
};

}  // namespace vorlan::desktop::app
