// Plan mode on the agent: the entry and exit paths, the planning tool's
// callbacks and their waits on the bus, the plan artifact and the window the
// implementation starts in. The rules themselves (tool list, disabled names,
// texts, artifact key) are the planmode package's.
//
// Locks: the tool lists change under toolSetsMu (and the tool list's own
// lock inside Update), never held while the bus is awaited or an event is
// emitted. awaitingPlanAccept sits under awaitingPlanAcceptMu; planContent
// and the artifact key under planContentMu; the other flags are atomic.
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
constexpr base::Duration kPlanNamingTimeout = std::chrono::seconds(20);

planmode::PlanStateTool* planStateOf(const ToolPtr& planningTool) {
  return dynamic_cast<planmode::PlanStateTool*>(planningTool.get());
}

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
        return a ? a->clientForModel(a->model) : nullptr;
      },
      model, appContext, fs, root,
      [self]() -> http::transport::RequestOptions {
        auto a = self.lock();
        return a ? a->vorlanTagRequestOptionsWithTags({"feature:plan_naming"}) : http::transport::RequestOptions{};
      },
      [self]() -> std::string {
        auto a = self.lock();
        return a ? a->currentInstructions : std::string();
      },
      [self]() -> bool {
        auto a = self.lock();
        return a ? a->shouldUsePriorityServiceTier(a->model) : true;
      });
}

void Agent::installPlanModeHooks() {
  std::weak_ptr<Agent> self = weak_from_this();
  if (auto* tool = dynamic_cast<planmode::PlanModeCallbackTool*>(planningTool.get())) {
    planmode::PlanModeCallbacks cb;
    cb.OnEnterRequested = [self](const base::Context& ctx, bool ask) -> base::Result<bool> {
      auto a = self.lock();
      return a ? a->handlePlanModeEnter(ctx, ask) : false;
    };
    cb.OnExitRequested = [self](const base::Context& ctx, const std::string& plan) -> base::Result<planmode::ExitAnswer> {
      auto a = self.lock();
      return a ? a->handlePlanModeExit(ctx, plan) : planmode::ExitAnswer{};
    };
    cb.OnPlanUpdated = [self](const std::string& plan) {
      if (auto a = self.lock()) {
        a->setPlanContent(plan);
        StreamEvent ev = typedEvent(kStreamEventPlanUpdated);
        ev.PlanContent = plan;
        a->emitPlanEvent(std::move(ev));
      }
    };
    cb.OnPlanFileRequested = [self]() -> base::Result<std::string> {
      auto a = self.lock();
      return a ? a->ensurePlanFileForPlanMode() : base::Result<std::string>(std::string());
    };
    tool->SetPlanModeCallbacks(std::move(cb));
  }
  if (auto* tool = dynamic_cast<planmode::QuestionnaireCallbackTool*>(questionnaireTool.get())) {
    tool->SetQuestionnaireCallbacks({[self](const base::Context& ctx, const std::string& id,
                                            const std::vector<planmode::QuestionnaireItem>& questions)
                                         -> base::Result<std::vector<planmode::QuestionnaireResult>> {
      auto a = self.lock();
      if (!a) return std::vector<planmode::QuestionnaireResult>{};
      return a->handleQuestionnaireRequest(ctx, id, questions);
    }});
  }
  if (auto* tool = dynamic_cast<tools::requestsecrets::CallbackTool*>(requestSecretsTool.get())) {
    tool->SetCallbacks({[self](const base::Context& ctx, const std::string& message,
                               const std::vector<std::string>& keys,
                               const std::string& id) -> base::Result<tools::requestsecrets::Result> {
      auto a = self.lock();
      if (!a) return tools::requestsecrets::Result{{}, true};
      return a->handleSecretRequest(ctx, message, keys, id);
    }});
  }
  if (auto* tool = dynamic_cast<tools::todo::EventEmitterTool*>(todoTool.get())) {
    tool->SetEventEmitter(newTodoEventEmitter(eventBus, [app = appContext] {
      return app ? app->Context() : base::Context::Background();
    }));
  }
}

void Agent::initPlanMode() {
  planmode::Parts parts = seams->initPlanMode(planmode::Args{model, appContext, fs, root});
  planFileManager = parts.planFileManager ? parts.planFileManager : makePlanFileManager();
  planningTool = parts.planningTool;
  questionnaireTool = parts.questionnaireTool;
  if (auto* aware = dynamic_cast<tools::PlanFileManagerAwareTool*>(planningTool.get())) {
    aware->SetPlanFileManager(planFileManager);
  }
  installPlanModeHooks();
  if (planningTool && (interactiveMode || autoAcceptPlans || planOnly)) {
    std::unique_lock lock(toolSetsMu);
    defaultTools.push_back(planningTool);
  }
}

// ---- tool lists ----

std::vector<ToolPtr> Agent::planModeToolsLocked() const {
  planmode::PlanModeToolsInput in;
  in.defaultTools = defaultTools;
  in.excluded = planModeExcludedFamily;
  in.questionnaireTool = questionnaireTool;
  in.interactive = interactiveMode;
  in.planningTool = planningTool;
  return planmode::FilterToolsForPlanMode(in);
}

void Agent::applyPlanModeToolsLocked() {
  std::vector<ToolPtr> active = planModeToolsLocked();
  planModeDisabledTools = planmode::PlanModeDisabledToolNames();
  transientDisabledTools.insert(planModeDisabledTools.begin(), planModeDisabledTools.end());
  std::set<std::string> disabled = userDisabledTools;
  disabled.insert(transientDisabledTools.begin(), transientDisabledTools.end());
  tools.Update([&](ToolList::Fields& f) {
    f.tools = std::move(active);
    f.disabledTools = std::move(disabled);
  });
}

void Agent::restoreDefaultToolsLocked() {
  for (const std::string& name : planModeDisabledTools) transientDisabledTools.erase(name);
  planModeDisabledTools.clear();
  std::set<std::string> disabled = userDisabledTools;
  disabled.insert(transientDisabledTools.begin(), transientDisabledTools.end());
  std::vector<ToolPtr> active = defaultTools;
  tools.Update([&](ToolList::Fields& f) {
    f.tools = std::move(active);
    f.disabledTools = std::move(disabled);
  });
}

void Agent::syncPlanningToolRegistration() {
  if (!planningTool) return;
  std::unique_lock lock(toolSetsMu);
  const bool wanted = interactiveMode || autoAcceptPlans || planOnly;
  const bool present = std::find(defaultTools.begin(), defaultTools.end(), planningTool) != defaultTools.end();
  if (!wanted) {
    std::erase(defaultTools, planningTool);
  } else if (!present) {
    defaultTools.push_back(planningTool);
  }
  std::vector<ToolPtr> active = inPlanMode ? planModeToolsLocked() : defaultTools;
  tools.Update([&](ToolList::Fields& f) { f.tools = std::move(active); });
}

// ---- entry and exit ----

void Agent::enterPlanModeInternal(bool clearArtifactKey) {
  inPlanMode = true;
  {
    std::lock_guard lock(planContentMu);
    planContent.clear();
    if (clearArtifactKey) lastPublishedPlanArtifactKey.clear();
  }
  if (auto* plan = planStateOf(planningTool)) plan->SetInPlanMode(true);
  refreshInstructionsForPlanState();
  std::unique_lock lock(toolSetsMu);
  applyPlanModeToolsLocked();
}

void Agent::EnterPlanMode() {
  enterPlanModeInternal(/*clearArtifactKey=*/true);
  auto path = ensurePlanFileForPlanMode();
  StreamEvent ev = typedEvent(kStreamEventPlanModeEntered);
  ev.PlanFile = path ? *path : std::string();
  emitPlanEvent(std::move(ev));
}

void Agent::ActivatePlanModeTools() { enterPlanModeInternal(/*clearArtifactKey=*/false); }

void Agent::ExitPlanMode() {
  inPlanMode = false;
  if (auto* plan = planStateOf(planningTool)) plan->SetInPlanMode(false);
  {
    std::unique_lock lock(toolSetsMu);
    restoreDefaultToolsLocked();
  }
  refreshInstructionsForPlanState();
}

void Agent::SwitchPlanModeTools(bool on) {
  if (on) {
    ActivatePlanModeTools();
  } else {
    ExitPlanMode();
  }
}

void Agent::refreshInstructionsForPlanState() {
  if (!systemPrompt.Override().empty() || currentSystemPromptID.empty()) return;
  auto rendered = prompts::Render(currentSystemPromptID, systemPrompt.systemPromptArgs());
  if (rendered) currentInstructions = systemPrompt.systemPromptWithExtra(*rendered);
}

bool Agent::handlePlanModeEnter(const base::Context& ctx, bool ask) {
  if (planOnly || autoAcceptPlans || !ask) {
    EnterPlanMode();
    return true;
  }
  auto bus = EventBus();
  if (!bus) return false;
  EventWaiter waiter = bus->PrepareAwait(kEventPlanConfirm);
  StreamEvent ev = typedEvent(kStreamEventPlanModeEnterRequested);
  ev.AskForConfirmation = true;
  emitPlanEvent(std::move(ev));
  std::optional<Event> answer = waiter.Wait(ctx);
  // An answer that comes after the run was cancelled is too late.
  if (!answer || ctx.IsDone()) return false;
  const bool enter = answer->PlanConfirm();
  if (enter) EnterPlanMode();
  return enter;
}

planmode::ExitAnswer Agent::handlePlanModeExit(const base::Context& ctx, const std::string& plan) {
  emitCurrentPlanArtifact(plan);
  if (planOnly) {
    inPlanMode = false;
    if (auto* state = planStateOf(planningTool)) state->SetInPlanMode(false);
    planOnlyDone = true;
    return {true, ""};
  }
  if (autoAcceptPlans && !multiPlanPending) {
    exitPlanModeInternal(plan, /*clearWindow=*/true);
    return {true, ""};
  }
  auto bus = EventBus();
  if (!bus) return {false, ""};
  EventWaiter waiter = bus->PrepareAwait(kEventPlanAccept);
  StreamEvent ev = typedEvent(kStreamEventPlanModeExitRequested);
  ev.PlanContent = plan;
  emitPlanEvent(std::move(ev));
  setAwaitingPlanAccept(true);
  std::optional<Event> answer = waiter.Wait(ctx);
  setAwaitingPlanAccept(false);
  if (!answer || ctx.IsDone()) return {false, ""};
  const PlanAcceptResult result = answer->PlanAccept();
  if (result.Accepted) exitPlanModeInternal(plan, result.ClearWindow);
  return {result.Accepted, result.Feedback};
}

base::Result<std::string> Agent::ensurePlanFileForPlanMode() {
  auto* plan = planStateOf(planningTool);
  if (!plan || !planFileManager) return std::string();
  if (std::string current = plan->CurrentPlanFile(); !current.empty()) return current;
  // The naming request only picks a slug ("plan" when it fails), so a
  // gateway that never answers must not hold plan mode's entry: it gets a
  // limit and ends with the session.
  auto [ctx, cancel] = base::WithTimeout(appContext ? appContext->Context() : base::Context::Background(),
                                         kPlanNamingTimeout);
  auto path = planFileManager->CreatePlanFile(ctx, originalPrompt);
  cancel();
  if (!path) return base::Fail(path.error());
  if (path->empty()) return std::string();
  plan->SetCurrentPlanFile(*path);
  return *path;
}

void Agent::exitPlanModeInternal(const std::string& plan, bool clearWindow) {
  inPlanMode = false;
  setPlanContent(plan);
  if (auto* state = planStateOf(planningTool)) state->SetInPlanMode(false);
  {
    std::unique_lock lock(toolSetsMu);
    restoreDefaultToolsLocked();
  }
  if (auto rendered = prompts::Render(currentSystemPromptID, systemPrompt.systemPromptArgs())) {
    currentInstructions = systemPrompt.systemPromptWithExtra(*rendered);
  }
  if (clearWindow) {
    pendingImplementationPromptID = currentSystemPromptID;
    pendingImplementationContext = true;
  } else {
    preservedMessageCount = 2;
  }
  StreamEvent ev = typedEvent(kStreamEventPlanModeExited);
  ev.PlanContent = plan;
  emitPlanEvent(std::move(ev));
}

// ---- artifact and plan files ----

std::string Agent::syntheticPlanFilePath() const {
  if (!appContext) return {};
  PlanSessionInfo session(*appContext);
  return planmode::SyntheticPlanFilePath(agentfs::PlanDirectoryWithContext(fs.get(), root, &session));
}

void Agent::emitCurrentPlanArtifact(const std::string& plan) {
  if (base::TrimSpace(plan).empty()) {
    llog::Print(fmt::format("[plan-artifact] skipping: agent nil or plan content empty (len={})", plan.size()));
    return;
  }
  if (!appContext || !planningTool) {
    llog::Print(fmt::format("[plan-artifact] skipping: appContext={} planningTool={}", appContext != nullptr,
                            planningTool != nullptr));
    return;
  }
  std::string path;
  if (auto* state = planStateOf(planningTool)) path = base::TrimSpace(state->CurrentPlanFile());
  if (path.empty()) path = syntheticPlanFilePath();
  if (path.empty()) {
    llog::Print("[plan-artifact] skipping: currentPlanFile is empty and no session dir available");
    return;
  }
  llog::Print(fmt::format("[plan-artifact] emitting plan artifact: file={} content_len={}", path, plan.size()));
  const std::string key = planmode::PresentedPlanArtifactKey(path, plan);
  {
    std::lock_guard lock(planContentMu);
    if (key == lastPublishedPlanArtifactKey) return;
    lastPublishedPlanArtifactKey = key;
  }
  appContext->EmitExportedArtifact(planmode::PlanArtifact(path, plan));
}

std::string Agent::GetPlanFilesContext() const {
  if (!planFileManager) return "";
  std::string current;
  if (auto* state = planStateOf(planningTool)) current = state->CurrentPlanFile();
  return planmode::PlanFilesContext(current, planFileManager->PlanFiles());
}

// ---- the implementation window ----

std::optional<base::Error> Agent::applyPendingImplementationContext() {
  if (!pendingImplementationContext.exchange(false)) return std::nullopt;
  std::string promptID = std::move(pendingImplementationPromptID);
  pendingImplementationPromptID.clear();
  return prepareImplementationContext(promptID);
}

std::optional<base::Error> Agent::prepareImplementationContext(const std::string& promptID) {
  auto rendered = prompts::Render(promptID, systemPrompt.systemPromptArgs());
  if (!rendered) return rendered.error();
  currentSystemPromptID = promptID;
  currentInstructions = systemPrompt.systemPromptWithExtra(*rendered);
  // The saved session keeps the planning conversation: a snapshot of the
  // old window goes out before it is replaced, as compaction does.
  emitCompactionSnapshot(turns, previousResponseID);
  Window fresh;
  fresh.push_back(buildUserMessageItem(originalPrompt, {}, {}));
  fresh.push_back(assistantMessage(std::string(kPlanLeadIn) + GetPlanContent()));
  fresh.push_back(buildUserMessageItem(kPlanApprovalMessage, {}, {}));
  window = std::move(fresh);
  previousResponseID.clear();
  serverSyncedWindowSize = 0;
  {
    std::unique_lock lock(toolSetsMu);
    std::vector<ToolPtr> active = defaultTools;
    tools.Update([&](ToolList::Fields& f) { f.tools = std::move(active); });
  }
  preservedMessageCount = 3;
  return std::nullopt;
}

// ---- accessors and answers ----

void Agent::SetAutoAcceptPlans(bool on) {
  autoAcceptPlans = on;
  syncPlanningToolRegistration();
}

void Agent::setAwaitingPlanAccept(bool on) {
  std::lock_guard lock(awaitingPlanAcceptMu);
  awaitingPlanAccept = on;
}

bool Agent::IsAwaitingPlanAccept() const {
  std::lock_guard lock(awaitingPlanAcceptMu);
  return awaitingPlanAccept;
}

std::string Agent::GetPlanContent() const {
  std::lock_guard lock(planContentMu);
  return planContent;
}

void Agent::setPlanContent(std::string plan) {
  std::lock_guard lock(planContentMu);
  planContent = std::move(plan);
}

base::Result<std::string> Agent::CreatePlanFile(const base::Context& ctx, const std::string& task) {
  if (!planFileManager) return std::string();
  return planFileManager->CreatePlanFile(ctx, task);
}

void Agent::SetCurrentPlanFile(std::string path) {
  if (auto* state = planStateOf(planningTool)) state->SetCurrentPlanFile(std::move(path));
}

std::string Agent::GetCurrentPlanFile() const {
  auto* state = planStateOf(planningTool);
  return state ? state->CurrentPlanFile() : std::string();
}

void Agent::emitPlanEvent(StreamEvent ev) { publishTurnEvent(std::move(ev)); }

void Agent::SendPlanModeConfirmation(bool enter) {
  if (auto bus = EventBus()) bus->EmitPlanConfirm(contextForBus(), enter);
}

void Agent::SendPlanAcceptance(bool accepted, std::string feedback, bool clearWindow) {
  if (auto bus = EventBus()) bus->EmitPlanAccept(contextForBus(), accepted, std::move(feedback), clearWindow);
}

}  // namespace vorlan::agent
