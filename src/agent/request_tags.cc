// The tracking marks of gateway requests and the fields every request is
// sent with.
#include "agent/request_tags.h"

#include "agent/agent.h"
#include "base/gostr.h"
#include "config/catalogue.h"
#include "context/request_tags.h"

namespace vorlan::agent {

std::string agentRunFeatureTag(std::string_view systemPromptID) {
  std::string id = base::TrimSpace(systemPromptID);
  return id.empty() ? "feature:agent_run" : "feature:" + id;
}

// The order is mode, submitter, the agent's own tags, then extraTags. Blank tags are dropped here,
// while repeats are passed on to WithVorlanTags.
http::transport::RequestOptions Agent::vorlanTagRequestOptionsWithTags(const std::vector<std::string>& extraTags) const {
  std::vector<std::string> tags;
  auto add = [&tags](std::string_view tag) {
    std::string t = base::TrimSpace(tag);
    if (!t.empty()) tags.push_back(std::move(t));
  };
  // Checked before the prefix is added: a blank mode would otherwise become "mode:", which add
  // would not see as empty.
  if (std::string mode = base::TrimSpace(inferenceMode); !mode.empty()) add("mode:" + mode);
  if (std::string who = base::TrimSpace(submitter); !who.empty()) add("submitter:" + who);
  for (const auto& t : requestTrackingTags) add(t);
  for (const auto& t : extraTags) add(t);

  http::transport::RequestOptions opts = context::WithVorlanTags({}, tags);
  if (!appContext) return opts;
  if (std::string session = base::TrimSpace(appContext->SessionID()); !session.empty()) {
    opts.push_back(http::transport::WithHeader("x-session-affinity", session));
  }
  opts = context::WithVorlanOriginHeader(std::move(opts), appContext->Origin());
  return context::WithVorlanProjectHeader(std::move(opts), appContext->ProjectID());
}

http::transport::RequestOptions Agent::applyRequestTrackingWithTags(const std::string& m,
                                                                    responses::CreateRequest& request,
                                                                    const std::string& featureTag,
                                                                    const std::vector<std::string>& extraTags) const {
  const std::shared_ptr<ResponsesClient> client = clientForModel(m);
  const std::string userID = appContext ? base::TrimSpace(appContext->UserID()) : std::string();

  // A value the caller set, true or false, is kept.
  if (!request.store.IsSet()) request.store.Set(false);
  // The null check on client matters: with no client and no codexClient, two null pointers would
  // compare equal and the request would pass for direct.
  const bool direct = (client && (client == codexClient || client == copilotClient)) || config::IsCopilotSelectionID(m);
  context::ApplyUserToResponseParams(&request, userID, direct);
  if (shouldUsePriorityServiceTier(m)) request.service_tier.Set("priority");
  // Returns only after the body fields are settled, so direct requests still carry store and,
  // where it applies, service_tier.
  if (direct) return {};

  std::vector<std::string> tags = extraTags;
  // The feature tag goes behind the caller's tags: {"x"} with "feature:y" ends in "x,feature:y".
  if (!featureTag.empty()) tags.push_back(featureTag);
  return vorlanTagRequestOptionsWithTags(tags);
}

bool Agent::shouldUsePriorityServiceTier(const std::string& m) const {
  // The catalogue's word comes first, even for a Copilot selection. Otherwise only Copilot
  // selections and the Copilot client are refused; a model without a client still gets priority.
  if (config::ServiceTierForSelection(m, m) == "priority") return true;
  if (config::IsCopilotSelectionID(m)) return false;
  const std::shared_ptr<ResponsesClient> client = clientForModel(m);
  return !(copilotClient && client == copilotClient);
}

}  // namespace vorlan::agent
