// The automatic model router's pure parts: the route table, the router's
// input and answer, the answer schema, the router's prompts, the effort
// clamp and the window text the router reads. The model choice's side (the
// trigger, the router call and applying a decision) is in
// agent/model_choice_router.cc.
//
// Tables are built once on first use and never changed; every function is
// pure and safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/window/window_items.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace vorlan::agent {

// One target of the router: a route name, the model it runs and that
// model's selection id.
struct autoModelRoute {
  std::string friendlyName;
  std::string model;
  std::string selectionID;

  bool operator==(const autoModelRoute&) const = default;
};

// The nine routes, in the answer schema's order.
const std::vector<autoModelRoute>& autoModelRoutes();
// The route of a name, trimmed and lower-cased first.
std::optional<autoModelRoute> resolveAutoModelRoute(std::string_view name);

struct autoModelRouterInput {
  std::string Trigger;
  std::string CurrentModel;
  std::string CurrentReasoning;
  int64_t ToolCallsSinceUser = 0;
  int64_t ConsecutiveErrors = 0;
  std::string ConversationWindow;
};

// The router's answer: "keep" or "switch", a route name and an effort.
struct autoModelDecision {
  std::string Action;
  std::string Model;
  std::string ReasoningEffort;

  bool operator==(const autoModelDecision&) const = default;
};

// Decodes the router's JSON answer: absent and null keys stay empty,
// unknown keys are ignored. Text that is not JSON, a value that is not an
// object and a key whose value is not text fail with
// "decode auto-model router output: <cause>".
base::Result<autoModelDecision> decodeAutoModelDecision(std::string_view text);

// The strict answer schema (built once): "action" required, no other
// properties than action, model and reasoning_effort.
const base::OrderedJson& autoModelRouterSchema();
inline constexpr const char* kAutoModelSchemaName = "auto_model_decision";

// The router's system message for the input's model and effort, and its
// user message (the context lines and the window), both trimmed.
std::string autoModelRouterSystemPrompt(const autoModelRouterInput& input);
std::string autoModelRouterUserPrompt(const autoModelRouterInput& input);

// True when the trimmed, lower-cased model contains "claude-sonnet".
bool isAutoModelSonnetModel(std::string_view model);
// An effort the model can run: unknown efforts become "medium", "adaptive"
// and "xhigh" become "high" on models without them.
std::string clampAutoModelReasoning(std::string_view model, std::string_view effort);

// The user's and the assistant's words and thinking as "## User",
// "## Assistant" and "## Thinking" sections, without system, developer and
// tool items; the whole window, trimmed.
std::string formatAutoModelWindow(const Window& window);

// The automatic model router's state; New creates it empty.
struct autoModelController {
  // Null: the agent's defaultAutoModelRouter.
  std::function<base::Result<autoModelDecision>(const base::Context&, const autoModelRouterInput&)> router;
  // The input of the router's last successful answer.
  std::string lastSignature;
  int64_t lastToolCallBucket = 0;
  int64_t lastToolCallCount = 0;
};

}  // namespace vorlan::agent
