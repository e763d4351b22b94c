// What plan mode (plan_mode.h) changes in the rest of the agent: its parts
// built and hooked up, the tool lists as it switches, the instructions, and
// the window the implementation starts in.
//
// Locks: the tool lists change under the tool sets' own locks, never held
// while the bus is awaited or an event is emitted.
#include <algorithm>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/agent_file_families.h"
#include "agent/agent_routing.h"
#include "agent/events/stream_emit.h"
#include "agent/events/todo_events.h"
#include "agent/window/window_items.h"
#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "llog/llog.h"
#include "mcp/mcp.h"
#include "prompts/prompts.h"
#include "tools/code2/code2.h"

namespace vorlan::agent {
namespace {

constexpr std::string_view kPlanApprovalMessage =
    "The plan has been approved. Please start the implementation. You should now create a todo list using "
    "create_todo_list based on your plan to track progress through the implementation steps.";
constexpr std::string_view kPlanLeadIn = "I've created the following implementation plan:\n\n";

// The families plan mode leaves out, recognised by their type.
bool planModeExcludedFamily(const ToolPtr& t) {
  return dynamic_cast<CodeEditFamily*>(t.get()) != nullptr || dynamic_cast<tools::code2::Tool*>(t.get()) != nullptr ||
         dynamic_cast<tools::TodoListTool*>(t.get()) != nullptr ||
         dynamic_cast<tools::todo::EventEmitterTool*>(t.get()) != nullptr ||
         dynamic_cast<mcp::Tool*>(t.get()) != nullptr;
}

// The runtime context as the plan folder's session.
class PlanSessionInfo final : public agentfs::SessionInfo {
 public:
  explicit PlanSessionInfo(const context::AppContext& ctx) : ctx_(ctx) {}
  std::string SessionID() const override { return ctx_.SessionID(); }
  base::TimePoint StartTime() const override { return ctx_.StartTime(); }

 private:
  const context::AppContext& ctx_;
};

WindowItem assistantMessage(const std::string& text) {
  base::OrderedJson message = base::OrderedJson::object();
  message["role"] = "assistant";
  message["content"] = text;
  return WindowItem::Built(message);
}

}  // namespace

// ---- setup ----

std::shared_ptr<planmode::PlanFileManager> Agent::makePlanFileManager() {
  std::weak_ptr<Agent> self = weak_from_this();
  return NewPlanFileManager(
      [self]() -> std::shared_ptr<ResponsesClient> {
        auto a = self.lock();
        return a ? a->models.ClientForModel(a->choice.Model()) : nullptr;
      },
      choice.Model(), appContext, fs, workspaceRoots.Root(),
      [self]() -> http::transport::RequestOptions {
        auto a = self.lock();
        return a ? a->models.TagOptions({"feature:plan_naming"}) : http::transport::RequestOptions{};
      },
      [self]() -> std::string {
        auto a = self.lock();
        return a ? a->currentInstructions : std::string();
      },
      [self]() -> bool {
        auto a = self.lock();
        return a ? a->models.UsesPriorityServiceTier(a->choice.Model()) : true;
      });
}

void Agent::installPlanModeHooks() {
  std::weak_ptr<Agent> self = weak_from_this();
  if (auto* tool = dynamic_cast<planmode::PlanModeCallbackTool*>(planMode.PlanningTool().get())) {
    planmode::PlanModeCallbacks cb;
    cb.OnEnterRequested = [self](const base::Context& ctx, bool ask) -> base::Result<bool> {
      auto a = self.lock();
      return a ? a->planMode.HandleEnter(ctx, ask) : false;
    };
    cb.OnExitRequested = [self](const base::Context& ctx, const std::string& plan) -> base::Result<planmode::ExitAnswer> {
      auto a = self.lock();
      return a ? a->planMode.HandleExit(ctx, plan) : planmode::ExitAnswer{};
    };
    cb.OnPlanUpdated = [self](const std::string& plan) {
      if (auto a = self.lock()) a->planMode.PlanUpdated(plan);
    };
    cb.OnPlanFileRequested = [self]() -> base::Result<std::string> {
      auto a = self.lock();
      return a ? a->planMode.EnsurePlanFile() : base::Result<std::string>(std::string());
    };
    tool->SetPlanModeCallbacks(std::move(cb));
  }
  if (auto* tool = dynamic_cast<planmode::QuestionnaireCallbackTool*>(questionnaireTool.get())) {
    tool->SetQuestionnaireCallbacks({[self](const base::Context& ctx, const std::string& id,
                                            const std::vector<planmode::QuestionnaireItem>& questions)
                                         -> base::Result<std::vector<planmode::QuestionnaireResult>> {
      auto a = self.lock();
      if (!a) return std::vector<planmode::QuestionnaireResult>{};
      return a->userRequests.HandleQuestionnaire(ctx, id, questions);
    }});
  }
  if (auto* tool = dynamic_cast<tools::requestsecrets::CallbackTool*>(requestSecretsTool.get())) {
    tool->SetCallbacks({[self](const base::Context& ctx, const std::string& message,
                               const std::vector<std::string>& keys,
                               const std::string& id) -> base::Result<tools::requestsecrets::Result> {
      auto a = self.lock();
      if (!a) return tools::requestsecrets::Result{{}, true};
      return a->userRequests.HandleSecretRequest(ctx, message, keys, id);
    }});
  }
  if (auto* tool = dynamic_cast<tools::todo::EventEmitterTool*>(todoTool.get())) {
    tool->SetEventEmitter(newTodoEventEmitter(sessionEvents.Bus(), [app = appContext] {
      return app ? app->Context() : base::Context::Background();
    }));
  }
}

void Agent::initPlanMode() {
  planmode::Parts parts = seams->initPlanMode(planmode::Args{choice.Model(), appContext, fs, workspaceRoots.Root()});
  planMode.SetPlanningTool(parts.planningTool);
  planMode.SetPlanFileManager(parts.planFileManager ? parts.planFileManager : makePlanFileManager());
  questionnaireTool = parts.questionnaireTool;
  installPlanModeHooks();
  if (planMode.PlanningTool() && planMode.PlanningToolWanted()) {
    std::vector<ToolPtr> defaults = toolSets.DefaultTools();
    defaults.push_back(planMode.PlanningTool());
    toolSets.SetDefaultTools(std::move(defaults));
  }
}

PlanModeHost Agent::planModeHost() {
  PlanModeHost h;
  h.eventBus = [this] { return sessionEvents.Bus(); };
  h.publish = [this](StreamEvent ev) { sessionEvents.Publish(std::move(ev)); };
  h.busContext = [this] { return sessionEvents.BusContext(); };
  h.appContext = [this] { return appContext; };
  h.entered = [this] {
    refreshInstructionsForPlanState();
    applyPlanModeTools();
  };
  h.left = [this] {
    toolSets.RestoreDefaultTools();
    refreshInstructionsForPlanState();
  };
  h.accepted = [this](bool clearWindow) {
    toolSets.RestoreDefaultTools();
    if (auto rendered = prompts::Render(currentSystemPromptID, systemPrompt.systemPromptArgs())) {
      currentInstructions = systemPrompt.systemPromptWithExtra(*rendered);
    }
    if (clearWindow) {
      pendingImplementationPromptID = currentSystemPromptID;
      pendingImplementationContext = true;
    } else {
      preservedMessageCount = 2;
    }
  };
  h.syncPlanningTool = [this](const ToolPtr& planningTool, bool wanted, bool inPlanMode) {
    ToolSets::ActiveFilter planFilter;
    if (inPlanMode) planFilter = [this](const std::vector<ToolPtr>& defaults) { return planModeTools(defaults); };
    toolSets.SetDefaultPresence({{planningTool, wanted}}, planFilter);
  };
  h.originalPrompt = [this] { return originalPrompt; };
  h.planDirectory = [this]() -> std::string {
    if (!appContext) return {};
    PlanSessionInfo session(*appContext);
    return agentfs::PlanDirectoryWithContext(fs.get(), workspaceRoots.Root(), &session);
  };
  h.interactiveMode = [this] { return settings.interactiveMode; };
  return h;
}

// ---- tool lists ----

std::vector<ToolPtr> Agent::planModeTools(const std::vector<ToolPtr>& defaults) const {
  planmode::PlanModeToolsInput in;
  in.defaultTools = defaults;
  in.excluded = planModeExcludedFamily;
  in.questionnaireTool = questionnaireTool;
  in.interactive = settings.interactiveMode;
  in.planningTool = planMode.PlanningTool();
  return planmode::FilterToolsForPlanMode(in);
}

void Agent::applyPlanModeTools() {
  toolSets.EnterPlanModeTools([this](const std::vector<ToolPtr>& defaults) { return planModeTools(defaults); },
                              planmode::PlanModeDisabledToolNames());
}

void Agent::refreshInstructionsForPlanState() {
  if (!systemPrompt.Override().empty() || currentSystemPromptID.empty()) return;
  auto rendered = prompts::Render(currentSystemPromptID, systemPrompt.systemPromptArgs());
  if (rendered) currentInstructions = systemPrompt.systemPromptWithExtra(*rendered);
}

// ---- the implementation window ----

std::optional<base::Error> TurnLoop::applyPendingImplementationContext() {
  if (!agent.pendingImplementationContext.exchange(false)) return std::nullopt;
  std::string promptID = std::move(agent.pendingImplementationPromptID);
  agent.pendingImplementationPromptID.clear();
  return agent.prepareImplementationContext(promptID);
}

std::optional<base::Error> Agent::prepareImplementationContext(const std::string& promptID) {
  auto rendered = prompts::Render(promptID, systemPrompt.systemPromptArgs());
  if (!rendered) return rendered.error();
  currentSystemPromptID = promptID;
  currentInstructions = systemPrompt.systemPromptWithExtra(*rendered);
  // The saved session keeps the planning conversation: a snapshot of the
  // old window goes out before it is replaced, as compaction does.
  persistence.EmitCompactionSnapshot(turns, previousResponseID);
  Window fresh;
  fresh.push_back(buildUserMessageItem(originalPrompt, {}, {}));
  fresh.push_back(assistantMessage(std::string(kPlanLeadIn) + planMode.Content()));
  fresh.push_back(buildUserMessageItem(kPlanApprovalMessage, {}, {}));
  window = std::move(fresh);
  previousResponseID.clear();
  serverSyncedWindowSize = 0;
  toolSets.ActivateDefaults();
  preservedMessageCount = 3;
  return std::nullopt;
}

}  // namespace vorlan::agent
