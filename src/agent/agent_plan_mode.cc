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

// Third and last item of the implementation window, sent as a user message. The test compares it
// word for word, so a change here needs the same change there.
constexpr std::string_view kPlanApprovalMessage =
    "The plan has been approved. Please start the implementation. You should now create a todo list using "
    "create_todo_list based on your plan to track progress through the implementation steps.";
// Goes directly before the plan text in the window's assistant message, so the blank line at its
// end is what separates the two.
constexpr std::string_view kPlanLeadIn = "I've created the following implementation plan:\n\n";

// The families plan mode leaves out, recognised by their type.
bool planModeExcludedFamily(const ToolPtr& t) {
  // Matching by type means a tool stays excluded whatever names it defines. A null pointer fails
  // the five casts and so counts as not excluded.
  return dynamic_cast<CodeEditFamily*>(t.get()) != nullptr || dynamic_cast<tools::code2::Tool*>(t.get()) != nullptr ||
         dynamic_cast<tools::TodoListTool*>(t.get()) != nullptr ||
         dynamic_cast<tools::todo::EventEmitterTool*>(t.get()) != nullptr ||
         dynamic_cast<mcp::Tool*>(t.get()) != nullptr;
}

// The runtime context as the plan folder's session.
class PlanSessionInfo final : public agentfs::SessionInfo {
 public:
  // Keeps a reference, so the context must outlive this object; planDirectory below builds one on
  // the stack for a single call.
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

std::shared_ptr<planmode::PlanFileManager> AgentWiring::makePlanFileManager(Agent& a) {
  // The callbacks hold the agent weakly, so the manager does not keep it alive, and each one locks
  // it again before use. The agent must already be owned by a shared_ptr here: otherwise
  // weak_from_this gives an empty pointer and the callbacks would return their fallback values.
  std::weak_ptr<Agent> self = a.weak_from_this();
  return NewPlanFileManager(
      [self]() -> std::shared_ptr<ResponsesClient> {
        auto live = self.lock();
        // The model is read when the callback runs, so a changed choice gets the client of the
        // model chosen by then.
        return live ? live->models.ClientForModel(live->choice.Model()) : nullptr;
      },
      a.choice.Model(), a.appContext, a.fs, a.Roots().Root(),
      [self]() -> http::transport::RequestOptions {
        auto live = self.lock();
        return live ? live->models.TagOptions({"feature:plan_naming"}) : http::transport::RequestOptions{};
      },
      [self]() -> std::string {
        auto live = self.lock();
        return live ? live->conversation.currentInstructions() : std::string();
      },
      [self]() -> bool {
        auto live = self.lock();
        return live ? live->models.UsesPriorityServiceTier(live->choice.Model()) : true;
      });
}

// Connects the tools to the agent through their callback interfaces. A tool that is null or does
// not implement the interface fails its cast and is left unhooked without an error. The first
// three hooks capture the agent weakly and return a plain default when it is gone: entry answers
// false, exit a default ExitAnswer, the questionnaire an empty list.
void AgentWiring::installPlanModeHooks(Agent& a) {
  std::weak_ptr<Agent> self = a.weak_from_this();
  if (auto* tool = dynamic_cast<planmode::PlanModeCallbackTool*>(a.planMode.PlanningTool().get())) {
    planmode::PlanModeCallbacks cb;
    cb.OnEnterRequested = [self](const base::Context& ctx, bool ask) -> base::Result<bool> {
      auto live = self.lock();
      return live ? live->planMode.HandleEnter(ctx, ask) : false;
    };
    cb.OnExitRequested = [self](const base::Context& ctx, const std::string& plan) -> base::Result<planmode::ExitAnswer> {
      auto live = self.lock();
      return live ? live->planMode.HandleExit(ctx, plan) : planmode::ExitAnswer{};
    };
    cb.OnPlanUpdated = [self](const std::string& plan) {
      if (auto live = self.lock()) live->planMode.PlanUpdated(plan);
    };
    cb.OnPlanFileRequested = [self]() -> base::Result<std::string> {
      auto live = self.lock();
      return live ? live->planMode.EnsurePlanFile() : base::Result<std::string>(std::string());
    };
    tool->SetPlanModeCallbacks(std::move(cb));
  }
  if (auto* tool = dynamic_cast<planmode::QuestionnaireCallbackTool*>(a.questionnaireTool.get())) {
    tool->SetQuestionnaireCallbacks({[self](const base::Context& ctx, const std::string& id,
                                            const std::vector<planmode::QuestionnaireItem>& questions)
                                         -> base::Result<std::vector<planmode::QuestionnaireResult>> {
      auto live = self.lock();
      if (!live) return std::vector<planmode::QuestionnaireResult>{};
      return live->userRequests.HandleQuestionnaire(ctx, id, questions);
    }});
  }
  if (auto* tool = dynamic_cast<tools::requestsecrets::CallbackTool*>(a.requestSecretsTool.get())) {
    tool->SetCallbacks({[self](const base::Context& ctx, const std::string& message,
                               const std::vector<std::string>& keys,
                               const std::string& id) -> base::Result<tools::requestsecrets::Result> {
      auto live = self.lock();
      if (!live) return tools::requestsecrets::Result{{}, true};
      return live->userRequests.HandleSecretRequest(ctx, message, keys, id);
    }});
  }
  if (auto* tool = dynamic_cast<tools::todo::EventEmitterTool*>(a.todo.Tool().get())) {
    // This emitter takes the bus and the app context as they are now instead of the agent, so a
    // later replacement of a.appContext is not seen. Without an app context the events go out
    // under the background context.
    tool->SetEventEmitter(newTodoEventEmitter(a.Events().Bus(), [app = a.appContext] {
      return app ? app->Context() : base::Context::Background();
    }));
  }
}

// The order matters: installPlanModeHooks reads the planning tool and the questionnaire tool back
// from the agent, so both must be stored before it is called.
void AgentConstruction::initPlanMode(Agent& a) {
  planmode::Parts parts = a.seams->initPlanMode(planmode::Args{a.choice.Model(), a.appContext, a.fs, a.Roots().Root()});
  a.planMode.SetPlanningTool(parts.planningTool);
  // Parts that bring their own plan file manager keep it, which is how the tests put in a fixed
  // list of files; otherwise the agent's default one is built.
  a.planMode.SetPlanFileManager(parts.planFileManager ? parts.planFileManager : AgentWiring::makePlanFileManager(a));
  a.questionnaireTool = parts.questionnaireTool;
  AgentWiring::installPlanModeHooks(a);
  // The planning tool joins the end of the default list only when it is wanted. An agent that is
  // neither interactive nor accepting plans automatically starts without it, and syncPlanningTool
  // can add it later.
  if (a.planMode.PlanningTool() && a.planMode.PlanningToolWanted()) {
    std::vector<ToolPtr> defaults = a.toolSets.DefaultTools();
    defaults.push_back(a.planMode.PlanningTool());
    a.toolSets.SetDefaultTools(std::move(defaults));
  }
}

// The functions capture the agent by plain reference, unlike the weak hooks above, so the host
// must not be used after the agent is destroyed.
PlanModeHost AgentWiring::planModeHost(Agent& a) {
  PlanModeHost h;
  h.eventBus = [&a] { return a.Events().Bus(); };
  h.publish = [&a](StreamEvent ev) { a.Events().Publish(std::move(ev)); };
  h.busContext = [&a] { return a.Events().BusContext(); };
  h.appContext = [&a] { return a.appContext; };
  h.entered = [&a] {
    refreshInstructionsForPlanState(a);
    applyPlanModeTools(a);
  };
  h.left = [&a] {
    a.toolSets.RestoreDefaultTools();
    refreshInstructionsForPlanState(a);
  };
  // Runs when the plan is accepted. The default tools return at once, but a fresh window is only
  // noted here: the turn loop builds it later through applyPendingImplementationContext, after the
  // tool batch that carried the exit call.
  h.accepted = [&a](bool clearWindow) {
    a.toolSets.RestoreDefaultTools();
    if (auto rendered = prompts::Render(a.conversation.currentSystemPromptID(), a.systemPrompt.systemPromptArgs())) {
      a.conversation.currentInstructions() = a.systemPrompt.systemPromptWithExtra(*rendered);
    }
    if (clearWindow) {
      // The prompt ID is stored before the flag is raised, because the reader tests the flag first
      // and then takes the ID.
      a.pendingImplementationPromptID = a.conversation.currentSystemPromptID();
      a.pendingImplementationContext = true;
    } else {
      // The conversation stays as it is, with a count of 2; the fresh window sets 3 instead, one
      // for each item it is built from.
      a.conversation.preservedMessageCount() = 2;
    }
  };
  h.syncPlanningTool = [&a](const ToolPtr& planningTool, bool wanted, bool inPlanMode) {
    // Left empty outside plan mode. Inside it, the filter derives the plan list from the changed
    // defaults, so adding or removing the planning tool does not bring back the excluded families.
    ToolSets::ActiveFilter planFilter;
    if (inPlanMode) planFilter = [&a](const std::vector<ToolPtr>& defaults) { return planModeTools(a, defaults); };
    a.toolSets.SetDefaultPresence({{planningTool, wanted}}, planFilter);
  };
  h.originalPrompt = [&a] { return a.originalPrompt; };
  h.planDirectory = [&a]() -> std::string {
    if (!a.appContext) return {};
    PlanSessionInfo session(*a.appContext);
    return agentfs::PlanDirectoryWithContext(a.fs.get(), a.Roots().Root(), &session);
  };
  h.interactiveMode = [&a] { return a.settings.interactiveMode; };
  return h;
}

// ---- tool lists ----

std::vector<ToolPtr> AgentWiring::planModeTools(const Agent& a, const std::vector<ToolPtr>& defaults) {
  // Works from the default list handed in, not from the active one, so filtering again does not
  // build on an already filtered list. In an interactive run the question tool and then the
  // planning tool come out last.
  planmode::PlanModeToolsInput in;
  in.defaultTools = defaults;
  in.excluded = planModeExcludedFamily;
  in.questionnaireTool = a.questionnaireTool;
  in.interactive = a.settings.interactiveMode;
  in.planningTool = a.planMode.PlanningTool();
  return planmode::FilterToolsForPlanMode(in);
}

void AgentWiring::applyPlanModeTools(Agent& a) {
  a.toolSets.EnterPlanModeTools([&a](const std::vector<ToolPtr>& defaults) { return planModeTools(a, defaults); },
                                planmode::PlanModeDisabledToolNames());
}

void AgentWiring::refreshInstructionsForPlanState(Agent& a) {
  // With an override, or before a prompt ID is known, there is nothing to render again and the
  // instructions stay as they are. A failed render below also keeps the old text.
  if (!a.systemPrompt.Override().empty() || a.conversation.currentSystemPromptID().empty()) return;
  auto rendered = prompts::Render(a.conversation.currentSystemPromptID(), a.systemPrompt.systemPromptArgs());
  if (rendered) a.conversation.currentInstructions() = a.systemPrompt.systemPromptWithExtra(*rendered);
}

// ---- the implementation window ----

std::optional<base::Error> TurnLoop::applyPendingImplementationContext() {
  // The exchange reads and clears the flag in one step, so a pending window is tried once, even if
  // preparing it then fails. The empty result stands both for nothing pending and for success.
  if (!agent.pendingImplementationContext.exchange(false)) return std::nullopt;
  std::string promptID = std::move(agent.pendingImplementationPromptID);
  // A moved-from string has an unspecified value, so it is cleared explicitly.
  agent.pendingImplementationPromptID.clear();
  return AgentWiring::prepareImplementationContext(agent, promptID);
}

std::optional<base::Error> AgentWiring::prepareImplementationContext(Agent& a, const std::string& promptID) {
  // Rendering comes first because it can fail: returning here leaves the prompt ID, instructions
  // and window as they were, and the turn can go on with the old conversation.
  auto rendered = prompts::Render(promptID, a.systemPrompt.systemPromptArgs());
  if (!rendered) return rendered.error();
  a.conversation.currentSystemPromptID() = promptID;
  a.conversation.currentInstructions() = a.systemPrompt.systemPromptWithExtra(*rendered);
  // The saved session keeps the planning conversation: a snapshot of the
  // old window goes out before it is replaced, as compaction does.
  a.persistence.EmitCompactionSnapshot(a.turns, a.conversation.previousResponseID());
  // Three items: the user's original prompt, the plan as if the assistant had written it, and the
  // approval. The planning calls and their outputs are left out.
  Window fresh;
  fresh.push_back(buildUserMessageItem(a.originalPrompt, {}, {}));
  fresh.push_back(assistantMessage(std::string(kPlanLeadIn) + a.planMode.Content()));
  fresh.push_back(buildUserMessageItem(kPlanApprovalMessage, {}, {}));
  a.conversation.window() = std::move(fresh);
  // The new window does not continue the earlier response. With the ID cleared and the synced size
  // at zero, the next request carries no previous_response_id and sends the three items in full.
  a.conversation.previousResponseID().clear();
  a.conversation.serverSyncedWindowSize() = 0;
  a.toolSets.ActivateDefaults();
  a.conversation.preservedMessageCount() = 3;
  return std::nullopt;
}

}  // namespace vorlan::agent
