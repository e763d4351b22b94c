// The automatic model router, the model choice's side: for the "vorlan:auto"
// selection the router is asked at the end of a commentary turn and each
// time the run's tool calls pass a new multiple of 20, never twice about the
// same input; its decision switches model and selection, sets the effort,
// renders the new selection's system prompt and is announced as a system
// message. Everything here runs on the turn loop's task; the router call
// blocks it until the answer comes or the run is cancelled.
#include <fmt/format.h>

#include "agent/model_choice.h"
#include "agent/model/auto_model.h"
#include "agent/model/responses_client.h"
#include "agent/events/stream_event.h"
#include "base/gostr.h"
#include "config/catalogue.h"

namespace vorlan::agent {

namespace {

constexpr int64_t kToolCallBucketSize = 20;
constexpr const char* kAutoSelectionID = "vorlan:auto";
constexpr const char* kRouterModel = "gemini-3-flash-preview";
constexpr const char* kRouterFeatureTag = "feature:auto_model";
constexpr const char* kRouterExtraTag = "router";

bool isAutoSelection(const std::string& selectionID) {
  return base::ToLowerASCII(base::TrimSpace(selectionID)) == kAutoSelectionID;
}

std::string routerMessageItem(std::string_view role, const std::string& content) {
  base::OrderedJson msg = base::OrderedJson::object();
  msg["role"] = std::string(role);
  msg["content"] = content;
  return msg.dump();
}

}  // namespace

base::Result<void> ModelChoice::MaybeRunAutoModelRouter(const base::Context& ctx, const std::string& trigger,
                                                        int64_t toolCallsSoFar, int consecutiveErrors) {
  if (!autoModel_ || !isAutoSelection(selectionID_)) return {};
  autoModelController& c = *autoModel_;

  if (trigger == "tool-call-interval") {
    if (toolCallsSoFar < c.lastToolCallCount) c.lastToolCallBucket = 0;  // a new run began
    c.lastToolCallCount = toolCallsSoFar;
    const int64_t bucket = toolCallsSoFar / kToolCallBucketSize;
    if (bucket <= 0 || bucket <= c.lastToolCallBucket) return {};
    c.lastToolCallBucket = bucket;
  }

  autoModelRouterInput input;
  input.ConversationWindow = formatAutoModelWindow(host_.window);
  if (base::TrimSpace(input.ConversationWindow).empty()) return {};
  input.Trigger = trigger;
  input.CurrentModel = model_;
  input.CurrentReasoning = EffectiveReasoningEffort();
  input.ToolCallsSinceUser = toolCallsSoFar;
  input.ConsecutiveErrors = consecutiveErrors;

  const std::string signature = fmt::format("{}\n---\n{}\n---\n{}\n---\n{}\n---\n{}\n---\n{}", input.Trigger,
                                            input.CurrentModel, input.CurrentReasoning, input.ToolCallsSinceUser,
                                            input.ConsecutiveErrors, input.ConversationWindow);
  if (signature == c.lastSignature) return {};

  auto decision = c.router ? c.router(ctx, input) : defaultAutoModelRouter(ctx, input);
  if (!decision) return std::unexpected(decision.error());
  c.lastSignature = signature;
  auto applied = applyAutoModelDecision(decision->Action, decision->Model, decision->ReasoningEffort, trigger);
  if (!applied) return std::unexpected(applied.error());
  return {};
}

base::Result<autoModelDecision> ModelChoice::defaultAutoModelRouter(const base::Context& ctx,
                                                                    const autoModelRouterInput& input) {
  std::string routerModel = config::ProviderModelIDForAlias(kRouterModel);
  if (routerModel.empty()) routerModel = kRouterModel;

  responses::CreateRequest request;
  request.model = routerModel;
  request.input = {routerMessageItem("system", autoModelRouterSystemPrompt(input)),
                   routerMessageItem("user", autoModelRouterUserPrompt(input))};
  request.store.Set(false);
  responses::TextConfig text;
  text.format = responses::JSONSchemaFormat{kAutoModelSchemaName, autoModelRouterSchema(), true, ""};
  request.text = std::move(text);
  const http::transport::RequestOptions opts =
      host_.models.ApplyRequestTracking(kRouterModel, request, kRouterFeatureTag, {kRouterExtraTag});

  std::shared_ptr<ResponsesClient> client = host_.models.ClientForModel(kRouterModel);
  if (!client) {
    if (host_.authError) return base::Fail(*host_.authError);
    return base::Fail("no inference client for model {}", kRouterModel);
  }
  auto response = client->New(ctx, request, opts);
  if (!response) return base::Fail(response.error());
  return decodeAutoModelDecision(base::TrimSpace(response->OutputTextOfEveryItem()));
}

base::Result<bool> ModelChoice::applyAutoModelDecision(const std::string& action, const std::string& routeName,
                                                       const std::string& effort, const std::string& trigger) {
  std::string targetModel = model_;
  std::string targetSelection = selectionID_;
  // Anything but "keep" asks for a switch; a switch without a route keeps
  // the model and may still change the effort.
  if (base::ToLowerASCII(base::TrimSpace(action)) != "keep" && !base::TrimSpace(routeName).empty()) {
    auto route = resolveAutoModelRoute(routeName);
    if (!route) return base::Fail("unknown auto-model route {}", base::GoQuote(routeName));
    targetModel = route->model;
    targetSelection = route->selectionID;
  }

  const std::string currentEffort = EffectiveReasoningEffort();
  std::string targetEffort = effort.empty() ? currentEffort : clampAutoModelReasoning(targetModel, effort);
  if (isAutoModelSonnetModel(targetModel)) targetEffort = "adaptive";

  const bool modelChanged = targetModel != model_ || targetSelection != selectionID_;
  // The effort lives on the application context; without one it cannot
  // change, and announcing it would report a change that never happened.
  const context::AppContextPtr app = host_.appContext();
  const bool effortChanged = targetEffort != currentEffort && app;
  if (!modelChanged && !effortChanged) return false;

  if (modelChanged) SetModelSelection(targetModel, targetSelection);
  if (effortChanged) app->WithReasoningEffort(targetEffort);
  if (auto refreshed = refreshInstructionsForAutoModel(); !refreshed) return base::Fail(refreshed.error());

  std::vector<std::string> parts;
  if (modelChanged) parts.push_back("model=" + targetSelection);
  if (effortChanged) parts.push_back("reasoning=" + targetEffort);
  std::string joined;
  for (const std::string& part : parts) joined += (joined.empty() ? "" : ", ") + part;

  StreamEvent ev;
  ev.Type = kStreamEventSystemMessage;
  ev.SystemMessage = fmt::format("AutoModel updated {} ({})", joined, trigger);
  host_.publish(std::move(ev));
  return true;
}

base::Result<void> ModelChoice::refreshInstructionsForAutoModel() {
  if (host_.promptOverridden()) return {};
  std::string id = base::TrimSpace(config::SystemPromptIDForSelection(selectionID_, model_));
  if (id.empty()) id = base::TrimSpace(host_.baseSystemPromptID());
  if (id.empty()) id = "vexil";
  return host_.useSystemPrompt(id);
}

}  // namespace vorlan::agent
