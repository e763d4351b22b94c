/*
 * Builds the window event through the shared field copy, passing false to omit local-only values,
 * then sets both ids.
 */
#include "desktop/bridge/runner_event.h"

namespace vorlan::desktop::app {

bridge::DesktopEvent runnerEventFromAgent(const std::string& workspace_id, const std::string& thread_id,
                                         const agent::StreamEvent& ev) {
  bridge::DesktopEvent d;
  bridge::detail::CopyAgentFields(ev, false, &d);
  d.WorkspaceID = workspace_id;
  d.ThreadID = thread_id;
  return d;
}

}  // namespace vorlan::desktop::app
