/*
 * Drives one agent through successive runs and hands its output to a single consumer as paced,
 * numbered events. A run gets a fresh queue, a bus subscription that feeds it and a thread that
 * calls the agent; the consumer pulls from that queue, and the end of the queue carries the run's
 * error. State shared between the caller, the consumer and the run thread sits under one mutex,
 * which is released for queue waits, pacing sleeps and the agent's turn loop. The remaining
 * methods mostly forward to parts of the agent, after a null test that gives a neutral answer when
 * there is none.
 */
#include "desktop/bridge/agent_runner.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "agent/events/event_bus.h"
#include "base/gostr.h"
#include "base/random.h"
#include "base/uuid.h"
#include "config/config.h"
#include "desktop/bridge/bus_events.h"
#include "fmt/format.h"
#include "llog/llog.h"

namespace vorlan::desktop::bridge {

namespace {

// In nanoseconds, 14 ms: a steady stream of deltas comes out at no more than about 71 a second
// (1000 / 14).
constexpr auto kDeltaSpacing = std::chrono::nanoseconds(14'000'000);

// Numbers the runners' bus subscriptions for the life of the process.
std::atomic<int64_t> subscriptionCounter{0};

// The three kinds share the one lastDeltaEmitAt_, so a reasoning delta right after a text delta
// waits just as a second text delta would.
bool isDeltaType(const std::string& type) {
  return type == agent::kStreamEventTextDelta || type == agent::kStreamEventReasoningDelta ||
         type == agent::kStreamEventToolCallDelta;
}

// The agent's confirmation, inference, app-context and sub-agent modes for
// mode, in that order.
void applyModeForStart(agent::Agent& a, const Mode& mode) {
  // Only "manual" turns confirmation on; a start in another mode turns it off again, so nothing
  // carries over from the previous run.
  a.Executor().SetRequireConfirmation(mode == "manual");
  a.SetInferenceMode(mode);
  if (auto app = a.AppContext()) app->SetMode(mode);
  a.Subagents().Enable(mode);
}

}  // namespace

// A null clock is replaced here, so clock_ is non-null afterwards; Start, ResetSession and
// WaitForEvent call through it unchecked.
AgentRunner::AgentRunner(agent::AgentPtr agent, std::shared_ptr<base::Clock> clock)
    : agent_(std::move(agent)), clock_(clock ? std::move(clock) : base::RealClock()) {}

// Takes the thread handles out under mu_ and joins them with it released, because runTask needs
// mu_ to finish and a join under the lock would never return. Every comparison is cancelled before
// the first join, so they wind down side by side rather than one after another.
AgentRunner::~AgentRunner() {
  std::thread t;
  std::vector<std::pair<std::thread, multiplan::ManagerPtr>> comparisons;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_();
    t = std::move(runThread_);
    comparisons = std::move(multiPlanTasks_);
  }
  for (auto& [task, manager] : comparisons) manager->Cancel();
  if (t.joinable()) t.join();
  for (auto& [task, manager] : comparisons)
    if (task.joinable()) task.join();
}

// Works in three steps: claim the run under mu_, then subscribe and bring plan mode in step with
// mu_ released, then create the thread. Both refusals come before any state changes, so a failed
// call leaves a run in progress and its queue untouched.
base::Result<void> AgentRunner::Start(const std::string& prompt, const std::vector<std::string>& images,
                                      const Mode& mode) {
  std::shared_ptr<eventQueue> queue;
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard lock(mu_);
    if (running_) return std::unexpected(base::Error("agent is already running"));
    if (!agent_) return std::unexpected(base::Error("agent is not configured"));
    // The previous run has ended (running_ is false); its task only has its
    // queue and subscription left to close, neither of which needs mu_.
    if (runThread_.joinable()) runThread_.join();
    // A new queue for each run keeps late pushes apart: whoever still holds the previous run's
    // pointer writes into the old queue, not into this one.
    queue = std::make_shared<eventQueue>();
    eventQueue_ = queue;
    finished_ = false;
    // Without this the first delta of the new run could be held back by the last delta of the
    // previous one.
    lastDeltaEmitAt_.reset();
    mode_ = mode;
    applyModeForStart(*agent_, mode);
    llog::Infof("[desktop-bridge] Start prepared mode={} in_plan={} current_plan_file={} prompt_len={}", mode,
                agent_->Plan().Active(), base::TrimSpace(agent_->Plan().CurrentPlanFile()),
                base::TrimSpace(prompt).size());
    // The context descends from Background, not from anything of the caller's, so a run is
    // cancelled through cancel_ alone: by Cancel or by the destructor.
    auto [runCtx, cancel] = base::WithCancel(base::Context::Background());
    ctx = runCtx;
    cancel_ = cancel;
    startTime_ = clock_->Now();
    // Claims the run before its thread exists. From here a second Start and ResetSession are
    // refused, and QueueNudge reports into the new queue.
    running_ = true;
  }

  // agent_ needs no second null test: it was checked above and is const. Subscribing ahead of the
  // plan-mode step and the thread lets events published by either reach the queue.
  std::shared_ptr<agent::EventBus> bus = agent_->Events().Bus();
  std::function<void()> unsubscribe;
  if (bus) {
    // fetch_add returns the value before the addition, so the first subscription is
    // "desktop-bridge-1". Distinct names keep two runners on the same bus apart.
    int64_t n = subscriptionCounter.fetch_add(1) + 1;
    // The callback owns a share of the queue and does not touch the runner, so it needs no mu_ and
    // the queue outlives its last push. Events for which streamEventFromBus gives nothing are
    // dropped.
    unsubscribe = bus->Subscribe(fmt::format("desktop-bridge-{}", n), [queue](const base::Context&, const agent::Event& ev) {
      if (auto s = streamEventFromBus(ev)) queue->push(std::move(*s));
    });
  }

  if (mode == "plan") {
    llog::Infof("[desktop-bridge] Start plan-sync pre enter in_plan={} current_plan_file={}", agent_->Plan().Active(),
                base::TrimSpace(agent_->Plan().CurrentPlanFile()));
    // Only an active plan with a non-blank file is left as it is. Plan mode that is active but has
    // a blank path is entered again.
    if (!(agent_->Plan().Active() && !base::TrimSpace(agent_->Plan().CurrentPlanFile()).empty())) {
      agent_->Plan().Enter();
    }
    llog::Infof("[desktop-bridge] Start plan-sync post enter in_plan={} current_plan_file={}", agent_->Plan().Active(),
                base::TrimSpace(agent_->Plan().CurrentPlanFile()));
  } else if (agent_->Plan().Active()) {
    agent_->Plan().Exit();
  }

  bool multiPlan = false;
  {
    // The flag is read under its own short lock, so that launchMultiPlan is called with mu_
    // released.
    std::lock_guard lock(mu_);
    multiPlan = multiPlanEnabled_;
  }
  if (multiPlan && mode == "plan") launchMultiPlan(ctx, prompt, images, queue);

  std::lock_guard lock(mu_);
  // The prompt and images are captured by copy because Start returns, and the caller's strings may
  // go, while the run still uses them. The lock is held until Start returns, so runTask stops at
  // its first lock until runThread_ is set. Assigning to a joinable std::thread would terminate
  // the process; the join at the top of Start rules that out.
  runThread_ = std::thread([this, ctx, prompt, images, queue, unsubscribe = std::move(unsubscribe)]() mutable {
    runTask(std::move(ctx), std::move(prompt), std::move(images), std::move(queue), std::move(unsubscribe));
  });
  return {};
}

// Body of the run thread: runs the agent to its end, marks the run over under mu_, then closes the
// queue and the subscription. The error is kept aside and reaches the consumer last, through
// finish, once the events queued before it have been pushed.
void AgentRunner::runTask(base::Context ctx, std::string prompt, std::vector<std::string> images,
                          std::shared_ptr<eventQueue> queue, std::function<void()> unsubscribe) {
  std::string systemPromptID;
  Mode mode;
  {
    std::lock_guard lock(mu_);
    // Read once as the run begins, so a later SetSystemPromptID or LoadConversation changes the id
    // for the next run. The copy of mode serves only the log lines.
    systemPromptID = systemPromptID_;
    mode = mode_;
  }
  llog::Infof("[desktop-bridge] RunStreaming begin mode={} in_plan={} current_plan_file={}", mode,
              agent_->Plan().Active(), base::TrimSpace(agent_->Plan().CurrentPlanFile()));
  auto [finalText, err] = agent_->RunStreaming(ctx, systemPromptID, prompt, images);
  (void)finalText;
  // A new conversation's title is asked for beside its first turn and may
  // come after the answer. The run ends once it has come, so its event is
  // one of the run's and the thread is saved and listed under it; Stop
  // ends this wait with the run's context, and the title's request too.
  (void)agent_->Titles().WaitSessionTitle(ctx);
  if (err) llog::Infof("[desktop-bridge] RunStreaming error err={}", err->Message());
  std::vector<agent::QueuedNudge> undelivered;
  {
    // Once this block releases mu_, a new Start may hold it while joining this thread. Nothing
    // further down may lock mu_, or the two would wait for each other for good. Clearing cancel_
    // turns a late Cancel into a no-op.
    std::lock_guard lock(mu_);
    running_ = false;
    finished_ = true;
    cancel_ = nullptr;
    undelivered = agent_->Nudges().TakeQueuedUserNudges();
  }
  llog::Infof("[desktop-bridge] RunStreaming finished mode={}", mode);
  if (!undelivered.empty()) {
    // The messages travel beside the event, not in it; WaitForEvent copies them into the desktop
    // event.
    agent::StreamEvent ev;
    ev.Type = kQueuedNudgesReturned;
    queue->push(std::move(ev), std::move(undelivered));
  }
  queue->finish(std::move(err));
  if (unsubscribe) unsubscribe();
}

// Takes one raw event from the queue, delays it if it is a delta that comes too soon, converts it
// and stamps it. An empty result without an error means either that no run was ever started or
// that the run ended well.
base::Result<std::optional<DesktopEvent>> AgentRunner::WaitForEvent() {
  std::shared_ptr<eventQueue> queue;
  {
    // Copying the pointer lets next() block without mu_. Waiting under the lock would hold up
    // Cancel and the block in runTask that ends the run.
    std::lock_guard lock(mu_);
    queue = eventQueue_;
  }
  if (!queue) return std::optional<DesktopEvent>();
  eventQueue::Next next = queue->next();
  if (!next.event) {
    if (next.err) return std::unexpected(*next.err);
    return std::optional<DesktopEvent>();
  }
  const agent::StreamEvent& raw = *next.event;
  base::TimePoint now = clock_->Now();
  const bool delta = isDeltaType(raw.Type);
  if (delta) {
    std::optional<base::TimePoint> last;
    {
      std::lock_guard lock(mu_);
      last = lastDeltaEmitAt_;
    }
    if (last) {
      // A clock set back since the last delta counts as no time passed, so
      // no wait is ever longer than one spacing.
      base::Duration since = std::max(base::Duration::zero(), base::Duration(now - *last));
      // For example, with the last delta at 100 ms and this one at 105 ms, 5 ms have passed and
      // the wait is 9 ms, giving 114 ms. If the clock has gone back to 90 ms, the time passed
      // counts as 0 and the wait is the full 14 ms.
      if (since < kDeltaSpacing) {
        (void)base::SleepFor(base::Context::Background(clock_), kDeltaSpacing - since);
        // Read again after the sleep, since this value becomes lastDeltaEmitAt_; the earlier one
        // would let the next delta out too soon.
        now = clock_->Now();
      }
    }
  }
  DesktopEvent ev = fromAgentStreamEvent(raw);
  if (next.queuedNudges) {
    for (auto& n : *next.queuedNudges) ev.QueuedNudges.push_back({n.ID, n.Message, n.Images});
  }
  if (isPlanEventType(raw.Type)) {
    llog::Infof("[desktop-bridge] WaitForEvent type={} raw_plan_file={} converted_plan_file={} raw_plan_content_len={}",
                raw.Type, base::TrimSpace(raw.PlanFile), base::TrimSpace(ev.PlanFile),
                base::TrimSpace(raw.PlanContent).size());
  }
  // Number, time and ids are set together at delivery, not when the event was queued. An event
  // still in the queue when SetThreadID is called therefore goes out under the new id.
  std::lock_guard lock(mu_);
  // Incremented before use, so the first event after a reset is number 1.
  ev.EventSeq = ++eventSeq_;
  ev.EventTS = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now().time_since_epoch()).count();
  ev.WorkspaceID = workspaceID_;
  ev.ThreadID = threadID_;
  // Other kinds of event neither wait nor move this mark, so a delta following one is still
  // measured from the last delta.
  if (delta) lastDeltaEmitAt_ = now;
  return std::optional<DesktopEvent>(std::move(ev));
}

// Only asks the run to stop. IsRunning stays true until runTask reaches its closing block, and the
// events up to then still come through WaitForEvent. Before the first Start and after a run this
// does nothing.
void AgentRunner::Cancel() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_();
}

bool AgentRunner::IsRunning() {
  std::lock_guard lock(mu_);
  return running_;
}

base::TimePoint AgentRunner::StartTime() const {
  std::lock_guard lock(mu_);
  return startTime_;
}

// Stores the mode and sets the agent's switches under mu_, decides there whether plan mode must
// change, and makes that change after releasing it. Unlike the mode given to Start, this one can
// arrive in the middle of a run.
void AgentRunner::SetMode(const Mode& mode) {
  bool enter = false, leave = false, running = false;
  {
    std::lock_guard lock(mu_);
    mode_ = mode;
    // The mode is stored even without an agent, so GetMode still returns it.
    if (!agent_) return;
    running = running_;
    llog::Infof("[desktop-bridge] SetMode begin mode={} running={} in_plan={} current_plan_file={}", mode, running,
                agent_->Plan().Active(), base::TrimSpace(agent_->Plan().CurrentPlanFile()));
    agent_->Executor().SetRequireConfirmation(mode == "manual");
    agent_->SetInferenceMode(mode);
    agent_->Subagents().Enable(mode);
    if (auto app = agent_->AppContext()) app->SetMode(mode);
    const bool inPlan = agent_->Plan().Active();
    enter = mode == "plan" && !inPlan;
    leave = mode != "plan" && inPlan;
  }
  // During a run plan mode is entered at once. When idle only the tools are switched, and entry is
  // left to the next Start in "plan" mode, which calls Enter unless a plan with a file is already
  // active.
  if (enter && running) {
    agent_->Plan().Enter();
  } else if (enter) {
    agent_->Plan().SwitchTools(true);
  } else if (leave) {
    agent_->Plan().Exit();
  }
  llog::Infof("[desktop-bridge] SetMode done mode={} in_plan={} current_plan_file={}", mode, agent_->Plan().Active(),
              base::TrimSpace(agent_->Plan().CurrentPlanFile()));
}

Mode AgentRunner::GetMode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

void AgentRunner::SetSystemPromptID(const std::string& id) {
  std::lock_guard lock(mu_);
  systemPromptID_ = id;
}

void AgentRunner::SetWorkspaceID(const std::string& id) {
  std::lock_guard lock(mu_);
  workspaceID_ = base::TrimSpace(id);
}

void AgentRunner::SetThreadID(const std::string& id) {
  std::lock_guard lock(mu_);
  std::string trimmed = base::TrimSpace(id);
  // The comparison uses the trimmed id: setting " t1 " over "t1" keeps the numbering, while "t2"
  // starts it again.
  if (trimmed != threadID_) eventSeq_ = 0;
  threadID_ = std::move(trimmed);
}

// Points the agent at another session and root between runs. A blank root keeps both the current
// root and the working directory, and a blank sessionID keeps the current id; the start time and
// mode are set on the app context in either case.
base::Result<void> AgentRunner::ResetSession(const std::string& sessionID, const std::string& root) {
  Mode mode;
  {
    std::lock_guard lock(mu_);
    if (running_) return std::unexpected(base::Error("cannot reset session while agent is running"));
    eventSeq_ = 0;
    if (!agent_) return std::unexpected(base::Error("agent is not configured"));
    mode = mode_;
  }
  std::string r = base::TrimSpace(root);
  if (!r.empty()) agent_->Roots().SetRoot(r);
  if (auto app = agent_->AppContext()) {
    std::string sid = base::TrimSpace(sessionID);
    if (!sid.empty()) app->WithSessionID(sid);
    app->WithStartTime(clock_->Now());
    if (!r.empty()) app->WithCWD(r);
    app->SetMode(mode);
  }
  return {};
}

void AgentRunner::SetMultiPlanEnabled(bool on) {
  std::lock_guard lock(mu_);
  multiPlanEnabled_ = on;
}

bool AgentRunner::GetMultiPlanEnabled() {
  std::lock_guard lock(mu_);
  return multiPlanEnabled_;
}

void AgentRunner::SetMultiPlanModelOverride(int index, std::optional<MultiPlanModel> model) {
  // Checked before the cast to size_t, which would turn -1 into a huge index.
  if (index < 0 || index >= kMultiPlanSlots) return;
  std::lock_guard lock(mu_);
  multiPlanModelOverrides_[static_cast<size_t>(index)] = std::move(model);
}

std::array<std::optional<MultiPlanModel>, kMultiPlanSlots> AgentRunner::MultiPlanModelOverrides() const {
  std::lock_guard lock(mu_);
  return multiPlanModelOverrides_;
}

void AgentRunner::SetExperienceMode(const std::string& mode) {
  std::lock_guard lock(mu_);
  experienceMode_ = base::TrimSpace(mode);
  if (experienceMode_.empty()) experienceMode_ = "developer";
  if (agent_) agent_->Choice().SetExperienceMode(experienceMode_);
}

void AgentRunner::SetAutoAcceptPlans(bool on) {
  std::lock_guard lock(mu_);
  if (agent_) agent_->Plan().SetAutoAcceptPlans(on);
}

bool AgentRunner::GetAutoAcceptPlans() {
  std::lock_guard lock(mu_);
  return agent_ && agent_->Plan().AutoAcceptPlans();
}

// agent_ is const from construction on, so testing it here and in the forwarding methods below
// needs no mu_.
void AgentRunner::SetSessionTitle(const std::string& title) {
  if (agent_) agent_->Titles().SetSessionTitle(title);
}

// The history is restored before mu_ is taken, and whatever the payload's prompt id is. A blank id
// then leaves the runner's own prompt id and the numbering as they were.
void AgentRunner::LoadConversation(const agent::WindowSavePayload* payload) {
  if (!agent_ || !payload) return;
  agent_->History().LoadConversation(payload);
  std::string id = base::TrimSpace(payload->SystemPromptID);
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  systemPromptID_ = id;
  eventSeq_ = 0;
}

std::optional<agent::WindowSavePayload> AgentRunner::SnapshotConversation() {
  if (!agent_) return std::nullopt;
  return agent_->History().SnapshotWindowSavePayload();
}

void AgentRunner::SetModel(const std::string& model) {
  if (agent_) agent_->Choice().SetModel(model);
}

void AgentRunner::SetShell(const std::string& shell) {
  if (agent_) agent_->Roots().SetShell(shell);
}

void AgentRunner::SetNativeToolSearchEnabled(bool on) {
  if (agent_) agent_->Tools().SetNativeToolSearchEnabled(on);
}

void AgentRunner::SetReasoningEffort(const std::string& effort) {
  if (!agent_) return;
  // Without an app context the value is dropped, and ReasoningEffort goes on reporting what the
  // agent's choice gives.
  if (auto app = agent_->AppContext()) app->WithReasoningEffort(effort);
}

std::string AgentRunner::ReasoningEffort() const {
  if (!agent_) return "low";
  return agent_->Choice().EffectiveReasoningEffort();
}

std::vector<agent::ToolInventoryEntry> AgentRunner::ToolInventory() {
  if (!agent_) return {};
  // The inventory is asked for the model chosen at this moment, so a list fetched before SetModel
  // may not fit the new model.
  return agent_->Tools().Inventory(agent_->Choice().Model());
}

void AgentRunner::ClearConversation() {
  if (agent_) agent_->History().ClearConversation();
}

bool AgentRunner::PopLastAssistantTurn() { return agent_ && agent_->History().PopLastAssistantTurn(); }
bool AgentRunner::PopLastTurn() { return agent_ && agent_->History().PopLastTurn(); }

std::string AgentRunner::SessionID() const {
  if (!agent_) return "";
  auto app = agent_->AppContext();
  return app ? app->SessionID() : "";
}

base::Result<app::CompactionCounts> AgentRunner::ForceCompaction(const base::Context& ctx) {
  if (!agent_) return app::CompactionCounts{};
  if (auto r = agent_->Persistence().ForceCompaction(ctx); !r) return std::unexpected(r.error());
  return app::CompactionCounts{};
}

base::Result<void> AgentRunner::ReloadMCPServers(const base::Context& ctx) {
  if (!agent_) return {};
  return agent_->MCP().Reload(ctx);
}

std::shared_ptr<lsp::Manager> AgentRunner::LSPManager() { return agent_ ? agent_->LSP().Manager() : nullptr; }

base::Result<void> AgentRunner::RestartLSP(const base::Context& ctx) {
  if (!agent_) return {};
  return agent_->LSP().Restart(ctx);
}

base::Result<std::string> AgentRunner::CreatePlanFile(const base::Context& ctx, const std::string& name) {
  if (!agent_) return std::string();
  return agent_->Plan().CreatePlanFile(ctx, name);
}

std::string AgentRunner::GetPlanFilesContext() const { return agent_ ? agent_->Plan().PlanFilesContext() : ""; }

void AgentRunner::SetCurrentPlanFile(const std::string& path) {
  if (agent_) agent_->Plan().SetCurrentPlanFile(path);
}

std::string AgentRunner::GetCurrentPlanFile() const { return agent_ ? agent_->Plan().CurrentPlanFile() : ""; }

// Queues the message whether or not a run is going, but reports it only during one. Text is
// trimmed first: "  " with no images is dropped, while images alone are kept.
void AgentRunner::QueueNudge(const std::string& message, const std::vector<std::string>& images) {
  if (!agent_) return;
  agent::QueuedNudge nudge{"nudge_" + base::MustRandom(base::NewUUIDv4()), base::TrimSpace(message), images};
  if (nudge.Message.empty() && nudge.Images.empty()) return;
  agent::StreamEvent ev;
  // The id and text are copied into the event before the nudge is moved into the agent's queue.
  ev.Type = kQueuedNudgesChanged;
  ev.NudgeID = nudge.ID;
  ev.NudgeMessage = nudge.Message;
  // Under mu_, so the run's end either sees this message and gives it back
  // or comes before it.
  std::lock_guard lock(mu_);
  std::vector<agent::QueuedNudge> queued = agent_->Nudges().QueueUserNudge(std::move(nudge));
  if (running_ && eventQueue_) eventQueue_->push(std::move(ev), std::move(queued));
}

// Replacing the queue and reporting it happen under one hold of mu_, so these events follow the
// order of the changes, those of QueueNudge included. The event carries the queue as read back
// from the agent, not the list passed in, and names no single nudge.
void AgentRunner::SetQueuedUserNudges(const std::vector<agent::QueuedNudge>& list) {
  if (!agent_) return;
  std::lock_guard lock(mu_);
  agent_->Nudges().SetQueuedUserNudges(list);
  if (!running_ || !eventQueue_) return;
  agent::StreamEvent ev;
  ev.Type = kQueuedNudgesChanged;
  eventQueue_->push(std::move(ev), agent_->Nudges().QueuedUserNudges());
}

void AgentRunner::SendPlanModeConfirmation(bool yes) {
  if (agent_) agent_->Plan().SendPlanModeConfirmation(yes);
}

void AgentRunner::SendPlanAcceptance(bool accepted, const std::string& feedback, bool clearWindow) {
  if (agent_) agent_->Plan().SendPlanAcceptance(accepted, feedback, clearWindow);
}

void AgentRunner::SendSecretResponse(const std::string& toolCallID, const std::map<std::string, std::string>& secrets,
                                     bool cancelled) {
  if (agent_) agent_->Requests().SendSecretResponse(toolCallID, secrets, cancelled);
}

void AgentRunner::SendConfirmation(bool yes, const std::string& toolCallID) {
  if (agent_) agent_->Executor().SendConfirmation(yes, toolCallID);
}

void AgentRunner::SendExternalAccessConfirmation(bool confirmed, bool allowForSession,
                                                 const std::vector<std::string>& paths,
                                                 const std::string& toolCallID) {
  if (agent_) agent_->Executor().SendExternalAccessConfirmation(confirmed, allowForSession, paths, toolCallID);
}

void AgentRunner::SendQuestionnaireResponse(const std::vector<agent::QuestionnaireResult>& results,
                                            const std::string& toolCallID) {
  if (agent_) agent_->Requests().SendQuestionnaireResponse(results, toolCallID);
}

base::Result<std::string> AgentRunner::StartInteractiveTerminal() {
  if (!agent_) return std::string();
  return agent_->Terminal().StartInteractiveTerminal();
}

// The copy is made by length, so zero bytes in the input are passed on instead of ending it.
base::Result<void> AgentRunner::WriteToTerminal(const std::string& id, std::string_view bytes) {
  if (!agent_) return {};
  return agent_->Terminal().WriteToTerminal(id, std::string(bytes));
}

base::Result<app::TerminalRead> AgentRunner::ReadFromTerminal(const std::string& id) {
  if (!agent_) return app::TerminalRead{};
  auto out = agent_->Terminal().ReadFromTerminal(id);
  if (!out) return std::unexpected(out.error());
  // Translates the agent's reading into the bridge's own type. The output is moved, not copied,
  // and the exit code is converted to int.
  return app::TerminalRead{std::move(out->output), out->completed, static_cast<int>(out->exitCode)};
}

base::Result<void> AgentRunner::ResizeTerminal(const std::string& id, int cols, int rows) {
  if (!agent_) return {};
  return agent_->Terminal().ResizeTerminal(id, cols, rows);
}

// Only replaces the map in the configuration; it does not reload anything itself, which is what
// ReloadMCPServers asks the agent to do. Without a configuration or its properties the servers are
// not stored.
void AgentRunner::SetMCPServers(const config::MCPServerMap& servers) {
  if (!agent_) return;
  auto cfg = agent_->Config();
  if (!cfg || !cfg->Properties) return;
  cfg->Properties->MCP.Servers = servers;
}

std::vector<mcp::ServerStatus> AgentRunner::MCPStatus() {
  if (!agent_) return {};
  return agent_->MCP().Status();
}

base::Result<std::string> AgentRunner::GenerateToolBlockSummary(const base::Context& ctx, const std::string& a,
                                                               const std::string& b) {
  if (!agent_) return std::string();
  return agent_->Side().GenerateToolBlockSummary(ctx, a, b);
}

}  // namespace vorlan::desktop::bridge
