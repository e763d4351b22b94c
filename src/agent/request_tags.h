// The tracking marks of gateway requests: the "Vorlan-Tags" header (mode,
// submitter, the agent's own tags, the caller's feature tags), the session,
// origin and project headers, and the store, user and service_tier fields a
// request is sent with. Requests that go straight to a subscription route
// (ChatGPT or Copilot) get no tags, no gateway headers and no user id.
//
// The operations are methods of Agent (agent/agent.h, section "model
// routing, inference clients and request tags"):
//
//   http::transport::RequestOptions
//   vorlanTagRequestOptionsWithTags(const std::vector<std::string>& extraTags) const;
//
//   http::transport::RequestOptions
//   applyRequestTrackingWithTags(const std::string& model, responses::CreateRequest& request,
//                                const std::string& featureTag,
//                                const std::vector<std::string>& extraTags) const;
//
//   bool shouldUsePriorityServiceTier(const std::string& model) const;
//
// Threads: they read the agent's fields as the turn loop leaves them and keep
// no state; call them from the task that owns the agent's run.
#pragma once

#include <string>
#include <string_view>

namespace vorlan::agent {

// The feature tag of a turn: "feature:" + the trimmed system prompt id, or
// "feature:agent_run" without one.
std::string agentRunFeatureTag(std::string_view systemPromptID);

}  // namespace vorlan::agent
