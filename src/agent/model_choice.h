// The model choice of one agent: the conversation's model and its catalogue
// selection, the experience mode, the reasoning effort in force (the
// override a sub-agent's role sets, over the session's choice on the
// application context), the swarm's per-role models, the models of the side
// calls (sub-agents, titles), the override of the stateful route, and the
// automatic model router's controller with its decisions. Which client
// serves a model and the id it goes out under are model access's
// (agent/model/model_access.h); what else in the agent follows a switch (the
// stateful chain, the tokenizer and limits, the tools that know the model,
// the plan-file manager, the instructions) is the host's.
//
// Files: model_choice.cc (the switch, the modes, the effort, the budget's
// helper model), model_choice_router.cc (the router: its trigger, its call
// and applying a decision); the agent's host is in agent_routing.cc.
//
// Locks: none. The choice is set and read on the task that owns the
// agent's run (New, the turn loop, the desktop's runner between runs), as
// the turn loop's other state is; Model() and SelectionID() hand out the
// fields themselves for that task.
//
// Threads: none of its own. The router's call blocks the turn loop's task
// until the answer comes or the run is cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/events/agent_policies.h"
#include "agent/events/stream_event.h"
#include "agent/model/auto_model.h"
#include "agent/model/model_access.h"
#include "agent/window/window_items.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "context/context.h"

namespace vorlan::agent {

struct ModelChoiceTestAccess;

// The catalogue's canonical (model value, selection id) for a model and an
// optional selection id.
std::pair<std::string, std::string> canonicalModelSelection(std::string_view model, std::string_view selectionID);

struct ModelChoiceHost {
  // The router's call and whether a selection keeps the conversation on the
  // server; the reload of the subscription clients.
  ModelAccess& models;
  // The window the router reads, and the error a call reports when no
  // client serves the router's model.
  const Window& window;
  const std::optional<base::Error>& authError;
  // Null without a configuration; the helper models the budget picks from.
  std::function<config::Config*()> configuration;
  // Where the session's chosen effort lives; may be null.
  std::function<context::AppContextPtr()> appContext;
  std::function<bool()> planModeActive;
  std::function<bool()> skipInference;
  // The session's switch that turns parallel tool calls off.
  std::function<bool()> parallelToolCallsDisabled;
  // After model and selection changed: the stateful chain dropped unless
  // keepServerConversation, and everything that knows the model renewed.
  std::function<void(bool keepServerConversation)> modelSwitched;
  // The stateful switches as the selection (or the override) has them.
  std::function<void(bool stateful)> statefulRouting;
  // "context_window_updated" for the window as it stands.
  std::function<void()> contextWindowChanged;
  // The instructions: whether the session overrides the system prompt, the
  // prompt id the session started with, and the prompt id rendered with the
  // runtime sections and taken as the instructions.
  std::function<bool()> promptOverridden;
  std::function<std::string()> baseSystemPromptID;
  std::function<base::Result<void>(const std::string& promptID)> useSystemPrompt;
  // One stream event of the turn onto the bus.
  std::function<void(StreamEvent)> publish;
};

class ModelChoice {
 public:
  explicit ModelChoice(ModelChoiceHost host) : host_(std::move(host)) {}
  ModelChoice(const ModelChoice&) = delete;
  ModelChoice& operator=(const ModelChoice&) = delete;

  // ---- model and selection ----
  const std::string& Model() const { return model_; }
  const std::string& SelectionID() const { return selectionID_; }
  // The model and selection as the agent is built with them, before
  // anything follows them (New's defaults, WithModel).
  void Start(std::string model, std::string selectionID);
  // Switches to a model (its selection id derived from the catalogue) and
  // always emits "context_window_updated", also when nothing changed.
  void SetModel(const std::string& model);
  // Switches model and selection together: the stateful chain is kept only
  // between two maker-managed selections of a session that allows it.
  void SetModelSelection(const std::string& model, const std::string& selectionID);
  // The stateful switches for the current selection.
  void RefreshRouting();
  // Rebuilds the ChatGPT-subscription and Copilot clients after a sign-in
  // change; the OAuth options' failure is returned and leaves the Copilot
  // client as it was. Nothing without a configuration or when inference is
  // skipped.
  base::Result<void> ReloadAuthClients();
  // The smallest helper model whose context window holds budget.
  std::string ModelForTokenBudget(int64_t budget) const;
  // Whether requests let the model call tools in parallel: not when its
  // model option says so, nor when the session turned them off.
  bool ParallelToolCalls() const;

  // ---- modes and overrides ----
  void SetExperienceMode(const std::string& mode);
  std::string EffectiveExperienceMode() const;
  // Null clears the overrides.
  void SetSwarmModelConfig(std::shared_ptr<agent::SwarmModelConfig> config);
  std::shared_ptr<agent::SwarmModelConfig> SwarmModelConfig() const { return swarmModelConfig_; }
  // The sub-agents' model ("" for the conversation's), and the model side
  // naming calls and commit names are asked of ("" for "title").
  const std::string& SubagentModel() const { return subagentModel_; }
  void SetSubagentModel(std::string model) { subagentModel_ = std::move(model); }
  const std::string& TitleModel() const { return titleModel_; }

  // ---- reasoning effort ----
  // Stores the effort on the app context as the session's explicit choice;
  // nothing without an app context.
  void SetReasoningEffort(const context::ReasoningEffort& effort);
  // "" removes the override.
  void SetReasoningEffortOverride(const context::ReasoningEffort& effort);
  // The override, else the session's explicit choice, else "xhigh" in plan
  // mode, else "adaptive" for a model with adaptive reasoning, else "medium".
  context::ReasoningEffort EffectiveReasoningEffort() const;

  // ---- the automatic model router (model_choice_router.cc) ----
  // Asks the router ("turn-end" or "tool-call-interval") and applies its
  // decision; only for the selection "vorlan:auto" with a controller.
  base::Result<void> MaybeRunAutoModelRouter(const base::Context& ctx, const std::string& trigger,
                                             int64_t toolCallsSoFar, int consecutiveErrors);

 private:
  friend struct ModelChoiceTestAccess;

  // One non-streamed call to the router model on ctx, no retries.
  base::Result<autoModelDecision> defaultAutoModelRouter(const base::Context& ctx, const autoModelRouterInput& input);
  // Switches model and selection and sets the effort as decided, refreshes
  // the instructions and announces the change; true when anything changed.
  // Errors: "unknown auto-model route %q" (nothing changed), or the
  // refresh's (the changes stay).
  base::Result<bool> applyAutoModelDecision(const std::string& action, const std::string& routeName,
                                            const std::string& effort, const std::string& trigger);
  // The system prompt of the current selection rendered again, with the
  // runtime sections; nothing under a system prompt override.
  base::Result<void> refreshInstructionsForAutoModel();

  ModelChoiceHost host_;
  std::string model_;
  std::string selectionID_;
  std::string experienceMode_;
  context::ReasoningEffort reasoningEffortOverride_;
  std::shared_ptr<agent::SwarmModelConfig> swarmModelConfig_;
  std::string subagentModel_;
  std::string titleModel_;
  // Set: the stateful route whatever the selection says.
  std::optional<bool> statefulOverride_;
  // The router's state; New creates it empty.
  std::shared_ptr<autoModelController> autoModel_ = std::make_shared<autoModelController>();
};

}  // namespace vorlan::agent
