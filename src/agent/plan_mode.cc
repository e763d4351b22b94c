// Plan mode (plan_mode.h): the entry and exit paths, the planning tool's
// callbacks and their waits on the bus, the plan artifact and the plan
// files.
#include "agent/plan_mode.h"

#include <fmt/format.h>

#include "agent/events/stream_emit.h"
#include "agent/run_state.h"
#include "base/gostr.h"
#include "llog/llog.h"
#include "tools/capabilities.h"

namespace vorlan::agent {
namespace {

// Bounds the one naming call inside EnsurePlanFile; CreatePlanFile below runs under its caller's
// context with no limit of its own.
constexpr base::Duration kPlanNamingTimeout = std::chrono::seconds(20);

// Null both when no planning tool is set and when the tool keeps no plan state, so callers need
// only one check. The pointer is borrowed and lives as long as planningTool does.
planmode::PlanStateTool* planStateOf(const ToolPtr& planningTool) {
  return dynamic_cast<planmode::PlanStateTool*>(planningTool.get());
}

}  // namespace

// ---- entry and exit ----

void PlanMode::enterInternal(bool clearArtifactKey) {
  active_ = true;
  {
    // The lock ends before host_.entered() runs: std::mutex is not recursive, so a host function
    // that called Content() under it would deadlock.
    std::lock_guard lock(contentMu_);
    content_.clear();
    // ActivateTools keeps the key, so a plan already published from the same path is not emitted
    // twice; Enter forgets it, so the same plan can be shown again.
    if (clearArtifactKey) lastPublishedArtifactKey_.clear();
  }
  if (auto* plan = planStateOf(planningTool_)) plan->SetInPlanMode(true);
  host_.entered();
}

void PlanMode::Enter() {
  enterInternal(/*clearArtifactKey=*/true);
  // The mode is already on here. A failed naming does not undo the entry: the error is dropped and
  // the event goes out with an empty PlanFile.
  auto path = EnsurePlanFile();
  StreamEvent ev = typedEvent(kStreamEventPlanModeEntered);
  ev.PlanFile = path ? *path : std::string();
  host_.publish(std::move(ev));
}

void PlanMode::ActivateTools() { enterInternal(/*clearArtifactKey=*/false); }

void PlanMode::Exit() {
  // The plan text and the last artifact key stay as they are; ClearContent is what forgets them.
  SetActiveState(false);
  host_.left();
}

void PlanMode::SwitchTools(bool on) {
  if (on) {
    ActivateTools();
  } else {
    Exit();
  }
}

void PlanMode::SetActiveState(bool on) {
  active_ = on;
  if (auto* plan = planStateOf(planningTool_)) plan->SetInPlanMode(on);
}

bool PlanMode::HandleEnter(const base::Context& ctx, bool ask) {
  // Any one of the three is enough to enter without a question, and no bus is needed to wait on.
  if (planOnly_ || autoAcceptPlans_ || !ask) {
    Enter();
    return true;
  }
  auto bus = host_.eventBus();
  // With no bus no answer could arrive, so the entry counts as refused.
  if (!bus) return false;
  // The waiter exists before the request is published, so an answer that comes back at once still
  // finds it.
  EventWaiter waiter = bus->PrepareAwait(kEventPlanConfirm);
  StreamEvent ev = typedEvent(kStreamEventPlanModeEnterRequested);
  ev.AskForConfirmation = true;
  host_.publish(std::move(ev));
  std::optional<Event> answer = waiter.Wait(ctx);
  // An answer that comes after the run was cancelled is too late.
  if (!answer || ctx.IsDone()) return false;
  const bool enter = answer->PlanConfirm();
  if (enter) Enter();
  return enter;
}

planmode::ExitAnswer PlanMode::HandleExit(const base::Context& ctx, const std::string& plan) {
  // Runs ahead of every decision below, so a plan that is then rejected has been published too.
  // Presenting the same plan again from the same path is stopped by the key check.
  emitCurrentPlanArtifact(plan);
  // Plan only wins over auto-accept. It skips exitWithPlan, so the host is told of no acceptance,
  // no exit event goes out and the stored content is not replaced.
  if (planOnly_) {
    SetActiveState(false);
    planOnlyDone_ = true;
    return {true, ""};
  }
  // Several pending plans need the user's choice, so they are asked about even with auto-accept
  // on.
  if (autoAcceptPlans_ && !multiPlanPending_) {
    exitWithPlan(plan, /*clearWindow=*/true);
    return {true, ""};
  }
  auto bus = host_.eventBus();
  if (!bus) return {false, ""};
  EventWaiter waiter = bus->PrepareAwait(kEventPlanAccept);
  StreamEvent ev = typedEvent(kStreamEventPlanModeExitRequested);
  ev.PlanContent = plan;
  host_.publish(std::move(ev));
  setAwaitingPlanAccept(true);
  std::optional<Event> answer = waiter.Wait(ctx);
  // Cleared before the answer is looked at, so a cancelled wait does not leave the mark set.
  setAwaitingPlanAccept(false);
  // No answer reads as a rejection without feedback, and plan mode stays on.
  if (!answer || ctx.IsDone()) return {false, ""};
  const PlanAcceptResult result = answer->PlanAccept();
  if (result.Accepted) exitWithPlan(plan, result.ClearWindow);
  return {result.Accepted, result.Feedback};
}

void PlanMode::PlanUpdated(const std::string& plan) {
  // Stored before the event, so a listener that calls Content() on hearing it finds this plan or a
  // newer one.
  SetContent(plan);
  StreamEvent ev = typedEvent(kStreamEventPlanUpdated);
  ev.PlanContent = plan;
  host_.publish(std::move(ev));
}

base::Result<std::string> PlanMode::EnsurePlanFile() {
  auto* plan = planStateOf(planningTool_);
  if (!plan || !planFileManager_) return std::string();
  // A file already chosen is kept, so repeated calls do not make a new one each time. An empty
  // path with no error means there is no plan file.
  if (std::string current = plan->CurrentPlanFile(); !current.empty()) return current;
  // The naming request only picks a slug ("plan" when it fails), so a
  // gateway that never answers must not hold plan mode's entry: it gets a
  // limit and ends with the session.
  const context::AppContextPtr app = host_.appContext();
  auto [ctx, cancel] = base::WithTimeout(app ? app->Context() : base::Context::Background(), kPlanNamingTimeout);
  auto path = planFileManager_->CreatePlanFile(ctx, host_.originalPrompt());
  // Called before the result is checked, so the timeout is released on success and on failure
  // alike.
  cancel();
  if (!path) return base::Fail(path.error());
  if (path->empty()) return std::string();
  plan->SetCurrentPlanFile(*path);
  return *path;
}

// The event comes last: whoever hears it finds the flag off, the plan stored and the host's
// accepted step done.
void PlanMode::exitWithPlan(const std::string& plan, bool clearWindow) {
  active_ = false;
  SetContent(plan);
  if (auto* state = planStateOf(planningTool_)) state->SetInPlanMode(false);
  host_.accepted(clearWindow);
  StreamEvent ev = typedEvent(kStreamEventPlanModeExited);
  ev.PlanContent = plan;
  host_.publish(std::move(ev));
}

// ---- artifact and plan files ----

std::string PlanMode::syntheticPlanFilePath() const {
  const std::string dir = host_.planDirectory();
  // An empty folder must stay an empty path, which emitCurrentPlanArtifact takes as nothing to
  // publish under.
  return dir.empty() ? std::string() : planmode::SyntheticPlanFilePath(dir);
}

void PlanMode::emitCurrentPlanArtifact(const std::string& plan) {
  if (base::TrimSpace(plan).empty()) {
    llog::Print(fmt::format("[plan-artifact] skipping: agent nil or plan content empty (len={})", plan.size()));
    return;
  }
  const context::AppContextPtr app = host_.appContext();
  if (!app || !planningTool_) {
    llog::Print(fmt::format("[plan-artifact] skipping: appContext={} planningTool={}", app != nullptr,
                            planningTool_ != nullptr));
    return;
  }
  std::string path;
  // The tool's current file comes first, then the synthetic path in the session's plan folder;
  // with neither, the artifact is skipped.
  if (auto* state = planStateOf(planningTool_)) path = base::TrimSpace(state->CurrentPlanFile());
  if (path.empty()) path = syntheticPlanFilePath();
  if (path.empty()) {
    llog::Print("[plan-artifact] skipping: currentPlanFile is empty and no session dir available");
    return;
  }
  llog::Print(fmt::format("[plan-artifact] emitting plan artifact: file={} content_len={}", path, plan.size()));
  const std::string key = planmode::PresentedPlanArtifactKey(path, plan);
  {
    // Comparing and storing under one lock lets only one of two threads with the same key go on to
    // emit, and the emit itself runs unlocked.
    std::lock_guard lock(contentMu_);
    if (key == lastPublishedArtifactKey_) return;
    lastPublishedArtifactKey_ = key;
  }
  app->EmitExportedArtifact(planmode::PlanArtifact(path, plan));
}

std::string PlanMode::PlanFilesContext() const {
  if (!planFileManager_) return "";
  std::string current;
  if (auto* state = planStateOf(planningTool_)) current = state->CurrentPlanFile();
  return planmode::PlanFilesContext(current, planFileManager_->PlanFiles());
}

void PlanMode::SetPlanFileManager(std::shared_ptr<planmode::PlanFileManager> manager) {
  planFileManager_ = std::move(manager);
  // The tool is given the manager only here. SetPlanningTool does not pass it on, so a tool set
  // later needs this call again.
  if (auto* aware = dynamic_cast<tools::PlanFileManagerAwareTool*>(planningTool_.get())) {
    aware->SetPlanFileManager(planFileManager_);
  }
}

// ---- accessors and answers ----

bool PlanMode::PlanningToolWanted() const { return host_.interactiveMode() || autoAcceptPlans_ || planOnly_; }

void PlanMode::SyncPlanningToolRegistration() {
  if (!planningTool_) return;
  host_.syncPlanningTool(planningTool_, PlanningToolWanted(), active_);
}

void PlanMode::SetAutoAcceptPlans(bool on) {
  autoAcceptPlans_ = on;
  // Auto-accept is one input of PlanningToolWanted, so the registration is worked out again.
  // SetPlanOnly changes another input but leaves this call to its caller.
  SyncPlanningToolRegistration();
}

void PlanMode::setAwaitingPlanAccept(bool on) {
  std::lock_guard lock(awaitingMu_);
  awaitingPlanAccept_ = on;
}

bool PlanMode::IsAwaitingPlanAccept() const {
  std::lock_guard lock(awaitingMu_);
  return awaitingPlanAccept_;
}

std::string PlanMode::Content() const {
  std::lock_guard lock(contentMu_);
  return content_;
}

void PlanMode::SetContent(std::string plan) {
  std::lock_guard lock(contentMu_);
  content_ = std::move(plan);
}

void PlanMode::ClearContent() {
  std::lock_guard lock(contentMu_);
  content_.clear();
  // Without this, presenting the same plan from the same path after a clear would be taken for a
  // repeat and skipped.
  lastPublishedArtifactKey_.clear();
}

// Only creates the file; making it the current one takes a SetCurrentPlanFile call, which
// EnsurePlanFile does by itself.
base::Result<std::string> PlanMode::CreatePlanFile(const base::Context& ctx, const std::string& task) {
  if (!planFileManager_) return std::string();
  return planFileManager_->CreatePlanFile(ctx, task);
}

void PlanMode::SetCurrentPlanFile(std::string path) {
  if (auto* state = planStateOf(planningTool_)) state->SetCurrentPlanFile(std::move(path));
}

std::string PlanMode::CurrentPlanFile() const {
  auto* state = planStateOf(planningTool_);
  return state ? state->CurrentPlanFile() : std::string();
}

void PlanMode::SendPlanModeConfirmation(bool enter) {
  // This event is what HandleEnter waits for; without a bus the answer is dropped.
  if (auto bus = host_.eventBus()) bus->EmitPlanConfirm(host_.busContext(), enter);
}

void PlanMode::SendPlanAcceptance(bool accepted, std::string feedback, bool clearWindow) {
  if (auto bus = host_.eventBus()) bus->EmitPlanAccept(host_.busContext(), accepted, std::move(feedback), clearWindow);
}

}  // namespace vorlan::agent
