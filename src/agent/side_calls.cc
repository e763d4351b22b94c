// The side calls' requests to the title model.
#include "agent/side_calls.h"

#include "agent/model/responses_client.h"
#include "agent/window/window_items.h"
#include "base/gostr.h"
#include "base/json.h"

namespace vorlan::agent {

// Builds one request around a forced function tool and sends it to the title model. The model name
// m is the key for routing, tracking and tier lookups, while the request itself carries the id
// that RequestModelID gives for it.
base::Result<responses::Response> SideCalls::send(const base::Context& ctx, const SideNamingCall& call,
                                                  const std::string& instructions, const std::string& input) {
  const std::string m = base::TrimSpace(host_.titleModel).empty() ? "title" : host_.titleModel;
  responses::CreateRequest request;
  request.model = host_.models.RequestModelID(m);
  request.input = {buildUserMessageItem(input, {}, {}).JSON()};
  request.instructions = instructions;
  request.store.Set(false);
  request.tools = {sideNamingToolJSON(call)};
  request.tool_choice = base::Json{{"type", "function"}, {"name", call.toolName}};
  std::shared_ptr<ResponsesClient> client = host_.models.ClientForModel(m);
  http::transport::RequestOptions opts;
  // A call with a feature tag leaves the tracking fields to ApplyRequestTracking, which also
  // returns the options for sending; without a tag the options stay at their defaults.
  if (call.featureTag != nullptr) {
    opts = host_.models.ApplyRequestTracking(m, request, call.featureTag, {});
  } else {
    // The branch call: user and service tier by hand, no tags.
    const std::string userID = host_.appContext ? base::TrimSpace(host_.appContext->UserID()) : std::string();
    const bool subscription = host_.models.IsChatGPTClient(client);
    if (!userID.empty() && !subscription) request.user.Set(userID);
    if (host_.models.UsesPriorityServiceTier(m)) request.service_tier.Set("priority");
  }
  // A stored login error is returned in preference to the general message, as it tells the user
  // why there is no client.
  if (!client) {
    if (host_.authError) return base::Fail(*host_.authError);
    return base::Fail("no inference client for model {}", m);
  }
  return client->New(ctx, request, opts);
}

// An empty string is a success here, not an error: it comes from a blank input or from an answer
// with no usable tool call. Callers have to test for it as well as for failure.
base::Result<std::string> SideCalls::GenerateSessionTitle(const base::Context& ctx, const std::string& instructions,
                                                          const std::string& input) {
  if (base::TrimSpace(input).empty()) return std::string();
  std::string given = base::TrimSpace(instructions);
  auto response =
      send(ctx, kSessionTitleCall, given.empty() ? kSessionNamingFallbackInstructions : given, input);
  if (!response) return base::Fail(response.error());
  return extractSessionTitleFromToolCall(*response);
}

// Redaction runs twice, on the input before it leaves and on the extracted summary before it is
// returned.
base::Result<std::string> SideCalls::GenerateToolBlockSummary(const base::Context& ctx,
                                                              const std::string& instructions,
                                                              const std::string& input) {
  if (base::TrimSpace(input).empty()) return std::string();
  std::string given = base::TrimSpace(instructions);
  // The calls may quote a secret the user gave; the summary model needs none
  // of it, and the summary is written into the session.
  auto response = send(ctx, kToolBlockSummaryCall,
                                        given.empty() ? kToolBlockSummaryFallbackInstructions : given,
                                        host_.givenSecrets->Redact(input));
  if (!response) return base::Fail(response.error());
  return host_.givenSecrets->Redact(extractToolBlockSummaryFromToolCall(*response));
}

// A request error and an unusable answer both end in the sanitised task, so "Fix Login_Bug" still
// gives "fix-login-bug". The result can be empty when the task has no letters or digits.
base::Result<std::string> SideCalls::GenerateBranchName(const base::Context& ctx, const std::string& task) {
  const std::string trimmed = base::TrimSpace(task);
  if (trimmed.empty()) return std::string();
  auto response = send(ctx, kBranchNameCall, std::string(kBranchNameInstructions), "Task: " + trimmed);
  if (response) {
    std::string name = extractBranchNameFromToolCall(*response);
    if (!name.empty()) return name;
  }
  return sanitizeBranchName(trimmed);
}

}  // namespace vorlan::agent
