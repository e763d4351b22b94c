// The window's form of an engine event that a remote runtime delivered.
#pragma once

#include <string>

#include "agent/events/stream_event.h"
#include "desktop/bridge/desktop_event.h"

namespace vorlan::desktop::app {

// As bridge::fromAgentStreamEvent, with the thread's workspace and thread
// ids set and without the model's call id or any multi-plan value (a remote
// runtime produces neither). The sequence number and time are the caller's.
bridge::DesktopEvent runnerEventFromAgent(const std::string& workspace_id, const std::string& thread_id,
                                         const agent::StreamEvent& ev);

}  // namespace vorlan::desktop::app
