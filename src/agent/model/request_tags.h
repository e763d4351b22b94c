// The tracking marks of gateway requests: the "Vorlan-Tags" header (mode,
// submitter, the session's own tags, the caller's feature tags), the
// session, origin and project headers, and the store, user and service_tier
// fields a request is sent with. Requests that go straight to a subscription
// route (ChatGPT or Copilot) get no tags, no gateway headers and no user id.
//
// The operations are members of ModelAccess (agent/model/model_access.h):
// TagOptions, ApplyRequestTracking and UsesPriorityServiceTier.
//
// Threads: they read the session as the turn loop leaves it and keep no
// state; call them from the task that owns the agent's run.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::agent {

// The feature tag of a turn: "feature:" + the trimmed system prompt id, or
// "feature:agent_run" without one.
std::string agentRunFeatureTag(std::string_view systemPromptID);

}  // namespace vorlan::agent
