// Which of the agent's bus events a local run shows in the window, and as
// what: every "stream" event as it is, the todo changes (an added item and a
// deleted one both as "todo_item_updated"), the three sub-agent lifecycle
// kinds and a new session title. Everything else on the bus (the user's
// answers travelling back, checkpoints, feedback, plugin logs, QA, sub-agent
// queries) never reaches the window.
#pragma once

#include <optional>
#include <string_view>

#include "agent/events/event_bus.h"
#include "agent/events/stream_event.h"

namespace vorlan::desktop::bridge {

// The engine's stream event for ev, or none for a kind the window does not
// see. A plan-mode "stream" event is logged on the way
// ("[desktop-bridge] subscribed event kind=stream ...").
std::optional<agent::StreamEvent> streamEventFromBus(const agent::Event& ev);

// "plan_mode_entered", "plan_mode_exit_requested", "plan_mode_exited" and
// "plan_updated": the types whose passage the runner logs.
bool isPlanEventType(std::string_view type);

}  // namespace vorlan::desktop::bridge
