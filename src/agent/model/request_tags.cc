// The tracking marks of gateway requests and the fields every request is
// sent with.
#include "agent/model/request_tags.h"

#include "agent/model/model_access.h"
#include "base/gostr.h"
#include "config/catalogue.h"
#include "context/request_tags.h"

namespace vorlan::agent {

std::string agentRunFeatureTag(std::string_view systemPromptID) {
  std::string id = base::TrimSpace(systemPromptID);
  return id.empty() ? "feature:agent_run" : "feature:" + id;
}

// Tags run mode, submitter, session, extra. Blank ones are dropped here but repeats are not; the
// finished header shows a repeat once, at its first place, so this order shows in the header.
http::transport::RequestOptions ModelAccess::TagOptions(const std::vector<std::string>& extraTags) const {
  const RequestTagInputs inputs = session_.TagInputs();
  std::vector<std::string> tags;
  auto add = [&tags](std::string_view tag) {
    std::string t = base::TrimSpace(tag);
    if (!t.empty()) tags.push_back(std::move(t));
  };
  // The blank check comes before the prefix is added, since a bare "mode:" would pass the check in
  // add.
  if (std::string mode = base::TrimSpace(inputs.inferenceMode); !mode.empty()) add("mode:" + mode);
  if (std::string who = base::TrimSpace(inputs.submitter); !who.empty()) add("submitter:" + who);
  for (const auto& t : inputs.tags) add(t);
  for (const auto& t : extraTags) add(t);

  http::transport::RequestOptions opts = context::WithVorlanTags({}, tags);
  const context::AppContextPtr appContext = session_.AppContext();
  if (!appContext) return opts;
  if (std::string session = base::TrimSpace(appContext->SessionID()); !session.empty()) {
    opts.push_back(http::transport::WithHeader("x-session-affinity", session));
  }
  // A blank origin or project id is passed on as it is: the origin header then reads "cli" and the
  // project header is left out.
  opts = context::WithVorlanOriginHeader(std::move(opts), appContext->Origin());
  return context::WithVorlanProjectHeader(std::move(opts), appContext->ProjectID());
}

http::transport::RequestOptions ModelAccess::ApplyRequestTracking(const std::string& m,
                                                                  responses::CreateRequest& request,
                                                                  const std::string& featureTag,
                                                                  const std::vector<std::string>& extraTags) const {
  const std::shared_ptr<ResponsesClient> client = ClientForModel(m);
  const context::AppContextPtr appContext = session_.AppContext();
  const std::string userID = appContext ? base::TrimSpace(appContext->UserID()) : std::string();

  if (!request.store.IsSet()) request.store.Set(false);
  // The selection id counts by itself, because a "copilot:" id is direct even when the gateway
  // client would serve it.
  const bool direct = IsDirectClient(client) || config::IsCopilotSelectionID(m);
  // On a direct route this also clears a user the caller has set; on the gateway the caller's user
  // stays.
  context::ApplyUserToResponseParams(&request, userID, direct);
  if (UsesPriorityServiceTier(m)) request.service_tier.Set("priority");
  // The body fields are settled above this return, so direct requests still carry store and, where
  // it applies, service_tier.
  if (direct) return {};

  std::vector<std::string> tags = extraTags;
  if (!featureTag.empty()) tags.push_back(featureTag);
  return TagOptions(tags);
}

bool ModelAccess::UsesPriorityServiceTier(const std::string& m) const {
  if (config::ServiceTierForSelection(m, m) == "priority") return true;
  if (config::IsCopilotSelectionID(m)) return false;
  const std::shared_ptr<ResponsesClient> client = ClientForModel(m);
  // The null check keeps a missing Copilot client from matching a null result of ClientForModel.
  return !(clients_.copilot && client == clients_.copilot);
}

}  // namespace vorlan::agent
