/*
 * Runs subagents on their own threads and keeps a record of each, from start through progress and
 * escalations to a final result. A start or follow-up makes a run from the record, arms two
 * watchdogs and hands the work to a task, which builds or reuses a runner, composes the prompt,
 * retries transient failures and ends in completeSubagent. Completion may come from the run's task
 * or from the watchdogs' grace timer, and the first to store a result wins. Records live in a map
 * guarded by mu_; runners, callbacks and hooks are called with it released. A generation number on
 * the record keeps a late run from writing over a newer one.
 */
#include "tools/subagent/manager.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "base/gostr.h"
#include "base/random.h"
#include "base/uuid.h"
#include "llog/llog.h"
#include "llog/stack.h"
#include "swarmlog/swarmlog.h"
#include "tools/subagent/manager_state.h"

namespace vorlan::tools::subagent {
namespace {

constexpr std::string_view kLogCategory = "swarm.subagent.manager";
// The tick is also the precision of the idle check: a stalled run is noticed at the first tick
// after its limit, so up to 30 seconds late.
constexpr base::Duration kInactivityTick = std::chrono::seconds(30);
constexpr base::Duration kGrace = std::chrono::seconds(30);
constexpr size_t kMaxPanicText = 4096;

const char* flag(bool v) { return v ? "true" : "false"; }

// A fault that escaped the runner: the parent reads the fault's own text;
// the stack goes to the log, where whoever mends the fault reads it.
std::string reportFault(std::string_view id, std::string_view what) {
  std::string trace;
  // The loop stops once the text reaches the limit, and the last frame may overshoot it, so the
  // text is trimmed afterwards: 4000 bytes plus a 200-byte frame gives 4200, cut to 4096.
  for (const llog::Frame& f : llog::CallerFrames(0)) {
    trace += fmt::format("{}\n\t{}:{}\n", f.function, f.file, f.line);
    if (trace.size() >= kMaxPanicText) break;
  }
  if (trace.size() > kMaxPanicText) trace.resize(kMaxPanicText);
  llog::Print(fmt::format("subagent {} failed on an unexpected fault: {}\n{}", id, what, trace));
  swarmlog::Debugf(kLogCategory, 1, "run_fault agent={} err={}", id, base::GoQuote(what));
  return std::string(what);
}

// Asks a runner for an optional interface. A null runner and a runner without that interface both
// give nullptr, so callers need one test. The pointer is borrowed: it is good only while some
// RunnerPtr still holds the runner.
template <class T>
T* capability(const RunnerPtr& runner) {
  return runner ? dynamic_cast<T*>(runner.get()) : nullptr;
}

}  // namespace

// ---- the task group ----

void SubagentManager::TaskGroup::Go(std::function<void()> fn) {
  // Finished threads are joined here before a new one is added, so the list does not grow with
  // each task ever run. Joining under mu_ is brief, because a task sets its flag as its last step.
  // A task may itself call Go: its own flag is still false then, so it cannot try to join itself.
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared between the list entry and the thread, since a thread that Wait detaches goes on after
  // its entry is gone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // An exception that leaves fn would end the process through std::terminate, so fn must deal with
  // its own.
  tasks_.push_back({std::thread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    }),
                    done});
}

// Returns once a pass finds the list empty. One pass is not enough, because a task being joined
// may add another, as completeSubagent does for the child-complete hook.
void SubagentManager::TaskGroup::Wait() {
  for (;;) {
    std::list<Task> taken;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      // The entries are moved out so that the joins happen without mu_; a task that calls Go while
      // it is being waited for would otherwise deadlock.
      taken.swap(tasks_);
    }
    for (Task& t : taken) {
      // The last owner may drop the manager on one of its own tasks.
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else {
        t.thread.join();
      }
    }
  }
}

// ---- helpers ----

std::string FormatConversationForPrompt(const std::vector<ConversationMessage>& messages, int limit) {
  if (messages.empty()) return "";
  size_t start = 0;
  // Keeps the newest messages: with 5 messages and a limit of 2, start is 3. A limit of zero or
  // less, or one not below the count, keeps them all.
  if (limit > 0 && static_cast<size_t>(limit) < messages.size()) start = messages.size() - static_cast<size_t>(limit);
  std::string out;
  for (size_t i = start; i < messages.size(); ++i) {
    std::string role = base::TrimSpace(messages[i].Role);
    // The fallback also guarantees a first character for the line below to capitalise.
    if (role.empty()) role = "message";
    role[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(role[0])));
    out += role + ": " + base::TrimSpace(messages[i].Content) + "\n";
  }
  return base::TrimSpace(out);
}

// Decides whether runSubagent tries again. Phrases match anywhere in the lowered text; status
// codes must stand apart from other digits.
bool IsTransientError(std::string_view error_text) {
  std::string lower = base::ToLowerASCII(error_text);
  for (const char* word : {"rate limit", "too many requests", "connection reset", "connection refused", "eof",
                           "broken pipe", "response failed", "overloaded", "capacity", "server_error"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  // A status code counts as a number of its own: the "502" in a port such
  // as 127.0.0.1:50247, or in a request id, says nothing of the failure.
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::string_view code : {"429", "500", "502", "503", "504"}) {
    // The search goes on past a rejected hit. In "port 5020: status 502" the first "502" is
    // followed by a digit and is passed over, while the second stands alone and makes the error
    // transient.
    for (size_t at = lower.find(code); at != std::string::npos; at = lower.find(code, at + 1)) {
      const bool before = at > 0 && isDigit(lower[at - 1]);
      const bool after = at + code.size() < lower.size() && isDigit(lower[at + code.size()]);
      if (!before && !after) return true;
    }
  }
  return false;
}

// Turns "read_file" into "Read File". Empty pieces are kept, so a doubled underscore gives two
// spaces and a leading one gives a leading space.
std::string SnakeToTitleCase(std::string_view name) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t us = name.find('_', start);
    std::string piece(name.substr(start, us == std::string_view::npos ? std::string_view::npos : us - start));
    if (!piece.empty()) piece[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(piece[0])));
    // start is zero only for the first piece, so the space goes between pieces and not before the
    // first.
    if (start > 0) out += ' ';
    out += piece;
    if (us == std::string_view::npos) break;
    start = us + 1;
  }
  return out;
}

// ---- construction and settings ----

SubagentManager::SubagentManager(std::string root, AgentFactory factory)
    : root_(std::move(root)),
      factory_(std::move(factory)),
      notify_(std::make_shared<base::Channel<CompletionNotification>>(kNotificationCapacity)) {}

// The manager has to be owned by a shared_ptr: the watchdogs reach it through weak_from_this, and
// without such an owner their weak pointers would be empty and the timers would do nothing.
std::shared_ptr<SubagentManager> SubagentManager::NewManager(std::string orchestrator_root, AgentFactory factory) {
  return std::shared_ptr<SubagentManager>(new SubagentManager(std::move(orchestrator_root), std::move(factory)));
}

// Cancels the runs, then waits for their tasks. The tasks hold a raw this, so the wait must come
// before the members are destroyed.
SubagentManager::~SubagentManager() {
  std::vector<base::CancelFunc> cancels;
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    for (auto& [id, rec] : agents_) {
      if (rec->cancel) cancels.push_back(rec->cancel);
    }
  }
  // Called with mu_ released, because run tasks need that lock to record their end.
  for (auto& c : cancels) c();
  tasks_.Wait();
}

// Read once by newRun, so a change applies to runs begun afterwards and leaves current deadlines
// alone. Zero or less means no deadline.
void SubagentManager::SetWallClockTimeout(base::Duration timeout) {
  std::unique_lock lock(mu_);
  wallClockTimeout_ = timeout;
}
// Read by a run shortly before its first attempt; changing it later does not alter that run's
// number of attempts or its delays.
void SubagentManager::SetResilientMode(bool on) {
  std::unique_lock lock(mu_);
  resilientMode_ = on;
}
void SubagentManager::SetEventCallback(std::function<void(const SubagentEvent&)> callback) {
  std::unique_lock lock(mu_);
  onEvent_ = std::move(callback);
}
void SubagentManager::SetPeerContextProvider(PeerContextProvider provider) {
  std::unique_lock lock(mu_);
  peerProvider_ = std::move(provider);
}
// StartSubagent copies its chosen images from this list, so replacing the list does not affect
// subagents already started.
void SubagentManager::SetOrchestratorImages(std::vector<ImageContent> images) {
  std::unique_lock lock(mu_);
  orchestratorImages_ = std::move(images);
}
void SubagentManager::SetOnChildComplete(
    std::function<void(const std::string&, const SubagentCompletionPayload&)> fn) {
  std::unique_lock lock(mu_);
  onChildComplete_ = std::move(fn);
}

// The callback is copied under the lock and called outside it, so it may call back into methods
// that take mu_, and replacing it during a call is harmless to that call.
void SubagentManager::emitEvent(const SubagentEvent& event) {
  std::function<void(const SubagentEvent&)> cb;
  {
    std::shared_lock lock(mu_);
    cb = onEvent_;
  }
  if (cb) cb(event);
}

// ---- reading ----

std::vector<std::string> SubagentManager::OtherSubagentTasks(const std::string& exclude_id) const {
  // Lists the tasks of the pending and running subagents other than the given one, each cut by
  // TruncateString with a limit of 80, for the prompt's shared context. It takes mu_ itself, so
  // the caller must not hold it.
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, rec] : agents_) {
    if (id == exclude_id) continue;
    if (rec->pub.Status == kStatusRunning || rec->pub.Status == kStatusPending) {
      out.push_back(TruncateString(rec->pub.Task, 80));
    }
  }
  return out;
}

// ---- runs and watchdogs ----

std::shared_ptr<SubagentManager::Run> SubagentManager::newRun(const base::Context& parent,
                                                              const std::shared_ptr<Record>& rec) {
  // Ties a run to its record. The run keeps its own clock, context, done signal and generation, so
  // it can still tell what belongs to it after a follow-up has changed the record.
  auto run = std::make_shared<Run>();
  run->rec = rec;
  run->clock = parent.GetClock();
  base::Duration wall;
  {
    std::shared_lock lock(mu_);
    wall = wallClockTimeout_;
  }
  // The deadline counts from the run's creation, on the parent's clock. The parent's own
  // cancellation reaches the run in both cases.
  auto [ctx, cancel] = wall > base::Duration::zero()
                           ? base::WithDeadline(parent, run->clock->Now() + wall)
                           : base::WithCancel(parent);
  run->ctx = ctx;
  run->cancel = cancel;
  std::unique_lock lock(mu_);
  run->id = rec->pub.AgentID;
  // Raising the number makes earlier runs of this record stale: their later writes compare
  // generations and give up.
  run->generation = ++rec->generation;
  // Copied here, so ContinueSubagent must put its fresh signal in the record before it calls
  // newRun.
  run->done = rec->done;
  run->inactivityLimit = InactivityTimeoutFor(rec->pub.SubagentType);
  rec->cancel = cancel;
  rec->clock = run->clock;
  return run;
}

// Arms both guards of a run: a repeating check for idleness, and a hook for the moment its context
// ends by deadline.
void SubagentManager::startWatchdogs(const std::shared_ptr<Run>& run) {
  armInactivityTick(run);
  std::weak_ptr<SubagentManager> weak = weak_from_this();
  // The hook and the tick hold their run weakly: the run holds both.
  std::weak_ptr<Run> weakRun = run;
  auto hook = run->ctx.AfterDone([weak, weakRun] {
    auto self = weak.lock();
    auto run = weakRun.lock();
    if (!self || !run) return;
    auto err = run->ctx.Err();
    // The hook also fires on a plain cancel. That needs no grace from here: inactivityTick starts
    // its own after cancelling, and a run that has finished cancels its context as its last step.
    if (!err || !err->Is(base::kDeadlineExceeded)) return;
    swarmlog::Debugf(kLogCategory, 1, "deadline_timeout agent={}", run->id);
    self->startGrace(run, "timeout exceeded");
  });
  std::lock_guard lock(run->timerMu);
  run->deadline = std::move(hook);
}

// Arms a single tick; inactivityTick calls this again for as long as the run should be watched.
void SubagentManager::armInactivityTick(const std::shared_ptr<Run>& run) {
  std::weak_ptr<SubagentManager> weak = weak_from_this();
  std::lock_guard lock(run->timerMu);
  // Checked under timerMu, so a tick that is just finishing cannot arm another once the run is
  // marked as ended.
  if (run->ended) return;
  std::weak_ptr<Run> weakRun = run;
  run->tick = run->clock->AfterFunc(kInactivityTick, [weak, weakRun] {
    auto self = weak.lock();
    auto run = weakRun.lock();
    if (self && run) self->inactivityTick(run);
  });
}

// Compares the time since the record's last activity with the run's limit. With a limit of 45
// seconds and no activity at all, the tick at 30 seconds arms another and the one at 60 ends the
// run. Returning without arming a new tick ends the watch.
void SubagentManager::inactivityTick(const std::shared_ptr<Run>& run) {
  if (run->ctx.IsDone()) return;
  base::TimePoint last;
  RunnerPtr runner;
  {
    std::shared_lock lock(mu_);
    last = run->rec->pub.LastActivityAt;
    runner = run->rec->runner;
  }
  base::Duration idle = run->clock->Now() - last;
  if (idle <= run->inactivityLimit) {
    armInactivityTick(run);
    return;
  }
  // A runner that waits for its own subagents reports no activity of its own, so it is not treated
  // as stalled while they are active.
  if (auto* checker = capability<ActiveSubagentChecker>(runner); checker && checker->HasActiveSubagents()) {
    swarmlog::Debugf(kLogCategory, 2, "inactivity_suppressed agent={} idle={} reason=active_subagents", run->id,
                     base::FormatDuration(idle));
    armInactivityTick(run);
    return;
  }
  swarmlog::Debugf(kLogCategory, 1, "inactivity_timeout agent={} idle={} limit={}", run->id,
                   base::FormatDuration(idle), base::FormatDuration(run->inactivityLimit));
  {
    std::unique_lock lock(mu_);
    // Has to be set before the cancel below. runSubagent sees just a cancelled context and uses
    // this flag to report a timeout instead of a cancellation.
    if (run->rec->generation == run->generation) run->rec->inactivityKilled = true;
  }
  run->cancel();
  // Started here because the hook on the context ignores a cancel that is not a deadline.
  startGrace(run, "timeout exceeded");
}

// Gives a cancelled run 30 seconds to end by itself, then completes it from outside. This frees a
// waiting caller even when the runner does not react to its context.
void SubagentManager::startGrace(const std::shared_ptr<Run>& run, const std::string& err) {
  std::weak_ptr<SubagentManager> weak = weak_from_this();
  // Held weakly too (the run holds the clock that holds this timer): a run
  // whose task has ended has been completed, and needs no grace.
  std::weak_ptr<Run> weakRun = run;
  run->clock->AfterFunc(kGrace, [weak, weakRun, err] {
    auto self = weak.lock();
    auto run = weakRun.lock();
    if (!self || !run) return;
    {
      std::shared_lock lock(self->mu_);
      if (self->closing_) return;
    }
    // The completion runs as a task of the group, not on the clock's callback. The raw pointer
    // holds because the destructor waits for the group.
    self->tasks_.Go([raw = self.get(), run, err] {
      {
        std::shared_lock lock(raw->mu_);
        const std::string& status = run->rec->pub.Status;
        // A newer generation or a finished status means there is nothing to force. A killed status
        // is let through, since it can be set before any result exists; completeSubagent then
        // declines if a result is already there.
        if (run->rec->generation != run->generation || status == kStatusCompleted || status == kStatusFailed ||
            status == kStatusTimeout) {
          return;
        }
      }
      swarmlog::Debugf(kLogCategory, 0, "force_complete agent={} reason=stuck_after_cancel grace={} err={}",
                       run->id, base::FormatDuration(kGrace), base::GoQuote(err));
      raw->completeSubagent(run, false, "", err);
    });
  });
}

// ---- start and follow-up ----

SubagentManager::StartResult SubagentManager::StartSubagent(const base::Context& ctx, const std::string& task,
                                                            const std::string& type, bool run_in_background,
                                                            bool read_only,
                                                            const std::vector<int64_t>& image_indices,
                                                            const std::string& parent_tool_call_id,
                                                            const std::string& short_label) {
  // Registers a new record, starts its run and, for a foreground call, blocks until the run is
  // complete. A background call returns the id at once with no result.
  const std::string id = base::MustRandom(base::NewUUIDv4());
  swarmlog::Debugf(kLogCategory, 1, "start agent={} type={} background={} readonly={} tool_call={} task={}", id,
                   type, flag(run_in_background), flag(read_only), parent_tool_call_id, base::GoQuote(task));
  std::vector<ImageContent> images;
  {
    std::shared_lock lock(mu_);
    for (int64_t index : image_indices) {
      // Indices out of range are dropped without an error: with 3 images, the indices 0, 3 and -1
      // select just the first. The sign is tested before the cast, which would turn -1 into a huge
      // number.
      if (index >= 0 && static_cast<size_t>(index) < orchestratorImages_.size()) {
        images.push_back(orchestratorImages_[static_cast<size_t>(index)]);
      }
    }
  }
  auto rec = std::make_shared<Record>();
  const base::TimePoint now = ctx.GetClock()->Now();
  rec->pub.AgentID = id;
  rec->pub.Task = task;
  rec->pub.SubagentType = type;
  rec->pub.Status = std::string(kStatusPending);
  rec->pub.RunInBackground = run_in_background;
  rec->pub.ReadOnlyMode = read_only;
  rec->pub.StartedAt = now;
  // Idle time counts from the start, so a run that never reports anything still reaches its
  // inactivity limit.
  rec->pub.LastActivityAt = now;
  rec->pub.ParentToolCallID = parent_tool_call_id;
  rec->pub.ShortLabel = short_label;
  rec->clock = ctx.GetClock();
  {
    std::unique_lock lock(mu_);
    // The record must be in the map before the run starts, because progress and escalations find
    // it there by id and are dropped when it is missing.
    agents_[id] = rec;
  }
  auto run = newRun(ctx, rec);
  startWatchdogs(run);
  SubagentEvent started;
  started.Type = "subagent_started";
  started.AgentID = id;
  started.Task = task;
  started.Status = std::string(kStatusRunning);
  started.ParentToolCallID = parent_tool_call_id;
  started.SubagentType = type;
  started.ShortLabel = short_label;
  // Sent before the task is launched, so listeners see the start ahead of the run's progress. It
  // already says running, while the record stays pending until the task takes it up.
  emitEvent(started);
  tasks_.Go([this, run, images = std::move(images)]() mutable { runTask(run, std::move(images), false); });
  if (run_in_background) return {id, std::nullopt};
  // Completion stores the result before it raises the signal, so the result can be read after this
  // wait.
  run->done->Wait();
  std::shared_lock lock(mu_);
  return {id, rec->pub.CompletionResult};
}

base::Result<std::optional<SubagentCompletionPayload>> SubagentManager::ContinueSubagent(
    const base::Context& ctx, const std::string& id, const std::string& task) {
  // Gives a finished subagent another task on the runner it kept, and blocks until that is done,
  // even if the subagent was first started in the background.
  swarmlog::Debugf(kLogCategory, 1, "continue agent={} task={}", id, base::GoQuote(task));
  std::shared_ptr<Record> rec;
  SubagentEvent started;
  {
    // The checks and the reset share one lock. Of two calls at the same moment, the second finds
    // the status pending and is refused.
    std::unique_lock lock(mu_);
    auto it = agents_.find(id);
    if (it == agents_.end()) return base::Fail("subagent {} not found", id);
    rec = it->second;
    const std::string& type = rec->pub.SubagentType;
    if (!SupportsFollowUp(type)) {
      return base::Fail(
          "subagent {} does not support follow-up tasks (type: {}). Spawn a new subagent via start_subagent instead",
          id, type);
    }
    // The runner is missing if its creation failed or if completion released it.
    if (!rec->runner) return base::Fail("subagent {} has no runner to resume", id);
    if (rec->pub.Status == kStatusRunning || rec->pub.Status == kStatusPending) {
      return base::Fail("subagent {} is already running (status: {})", id, rec->pub.Status);
    }
    rec->pub.Task = task;
    rec->pub.Status = std::string(kStatusPending);
    rec->pub.CurrentTool.clear();
    // The old result has to go, or it could be taken for the outcome of the new run.
    rec->pub.CompletionResult.reset();
    rec->pub.CompletedAt.reset();
    // Without this, the first tick would count the pause since the previous run as idle time.
    rec->pub.LastActivityAt = ctx.GetClock()->Now();
    // A flag left from the previous run would make a plain cancel of this one look like a timeout.
    rec->inactivityKilled = false;
    // The old signal has already been raised, and waiting on it would return at once.
    rec->done = std::make_shared<DoneSignal>();
    started.Type = "subagent_started";
    started.AgentID = id;
    started.Task = task;
    started.Status = std::string(kStatusRunning);
    started.ParentToolCallID = rec->pub.ParentToolCallID;
    started.SubagentType = type;
  }
  auto run = newRun(ctx, rec);
  startWatchdogs(run);
  emitEvent(started);
  tasks_.Go([this, run] { runTask(run, {}, true); });
  run->done->Wait();
  std::shared_lock lock(mu_);
  return rec->pub.CompletionResult;
}

// ---- the run task ----

void SubagentManager::runTask(const std::shared_ptr<Run>& run, std::vector<ImageContent> images, bool follow_up) {
  // The outer frame of a run's thread. Exceptions from the runner, the factory or a callback
  // become a failed completion here, instead of leaving the thread and ending the process.
  std::optional<std::string> fault;
  try {
    runSubagent(run, images, follow_up);
  } catch (const std::exception& e) {
    fault = reportFault(run->id, e.what());
  } catch (...) {
    fault = reportFault(run->id, "unknown exception");
  }
  if (fault) completeSubagent(run, false, "", *fault);
  // Usually completeSubagent has raised it already. This covers the paths where it was not reached
  // or declined, such as a stale run, so that no waiter is left hanging.
  run->done->Raise();
  // The timers go first; the cancel then releases the context, with the run's work already over.
  run->StopTimers();
  run->cancel();
}

// Carries a run from pending to its completion. Each early exit past the generation check goes
// through completeSubagent, so the parent gets a result whichever step fails.
void SubagentManager::runSubagent(const std::shared_ptr<Run>& run, const std::vector<ImageContent>& images,
                                  bool follow_up) {
  const std::string& id = run->id;
  std::string task, type, label;
  bool read_only = false;
  bool killed = false;
  int64_t remembered_calls = 0;
  RunnerPtr runner;
  {
    std::unique_lock lock(mu_);
    Record& r = *run->rec;
    if (r.generation != run->generation) return;
    killed = r.pub.Status == kStatusKilled;
    if (!killed) r.pub.Status = std::string(kStatusRunning);
    // Taken before the run's own calls are counted, because progress events raise the same field.
    // collectFigures adds it back for a follow-up.
    remembered_calls = r.pub.ToolCallsCount;
    // The task joins the history now, so the newest entry is the current task when the prompt is
    // built below.
    if (!killed) r.pub.ConversationHistory.push_back({"user", r.pub.Task, run->clock->Now()});
    task = r.pub.Task;
    type = r.pub.SubagentType;
    label = r.pub.ShortLabel;
    read_only = r.pub.ReadOnlyMode;
    runner = r.runner;
  }
  if (killed) {
    // Killed between its start and its run task: it never runs.
    swarmlog::Debugf(kLogCategory, 1, "run_cancelled agent={} reason=killed_before_run", id);
    completeSubagent(run, false, "", "cancelled");
    return;
  }
  // A follow-up brings its runner from the record and needs no factory.
  if (!factory_ && !runner) {
    completeSubagent(run, false, "", "agent factory not configured");
    return;
  }
  bool created = false;
  // Identity, topology and the escalation tool are set up just for a new runner; a reused one has
  // them from its first run.
  if (!runner) {
    auto made = factory_(run->ctx, task, type, read_only, images);
    // Two failures are told apart: the factory reported an error, or it succeeded but handed back
    // a null runner.
    if (!made || !*made) {
      std::string why = made ? "factory returned no runner" : made.error().Message();
      swarmlog::Debugf(kLogCategory, 1, "runner_create_failed agent={} err={}", id, base::GoQuote(why));
      completeSubagent(run, false, "", "failed to create agent: " + why);
      return;
    }
    runner = *made;
    created = true;
    {
      std::unique_lock lock(mu_);
      // From here on, the inactivity check, progress events and completion can see the runner.
      run->rec->runner = runner;
    }
    swarmlog::Debugf(kLogCategory, 1, "runner_created agent={} type={}", id, type);
    if (auto* node = capability<NodeIdentityRunner>(runner)) {
      node->SetAgentNodeID(id);
      node->SetAgentNodeName(label.empty() ? TruncateString(task, 50) : label);
    }
    if (auto* topo = capability<TopologyRegistrar>(runner)) {
      topo->RegisterTopology(id);
      swarmlog::Debugf(kLogCategory, 1, "topology_registered agent={}", id);
    } else {
      swarmlog::Debugf(kLogCategory, 1, "topology_not_supported agent={}", id);
    }
  }
  // Set again for each run. The id is copied into the callback, as the local name is a reference
  // into the run.
  runner->SetToolEventCallback(
      [this, id](const std::string& tool, const std::string& arg) { UpdateSubagentCurrentTool(id, tool, arg); });
  if (created) {
    runner->AddCustomTool(std::make_shared<EscalateTool>(
        [this, id](const std::string& message, const std::string& severity) { AddEscalation(id, message, severity); }));
  }
  std::vector<std::string> urls;
  for (const ImageContent& img : images) urls.push_back(img.URL);

  PeerContextProvider provider;
  std::vector<ConversationMessage> history;
  bool resilient = false;
  {
    // One snapshot under the lock; the provider and the prompt building below run without it.
    std::shared_lock lock(mu_);
    provider = peerProvider_;
    history = run->rec->pub.ConversationHistory;
    resilient = resilientMode_;
  }
  std::vector<PeerInfo> peers = provider ? provider(id) : std::vector<PeerInfo>{};
  std::string prompt = SubagentContextPrefixWithPeers(OtherSubagentTasks(id), peers, run->clock->Now());
  std::string earlier;
  // The last entry is the current task and is left out of the earlier talk. A first run has one
  // entry and gets the bare task. A follow-up to a successful run has three, so two are quoted,
  // and at most the last 12 are used.
  if (history.size() > 1) {
    earlier = FormatConversationForPrompt(std::vector<ConversationMessage>(history.begin(), history.end() - 1), 12);
  }
  if (!base::TrimSpace(earlier).empty()) {
    prompt += "Conversation so far:\n" + earlier + "\n\nFollow-up task:\n" + task;
  } else {
    prompt += task;
  }
  std::string prompt_id = SystemPromptIDFor(type);
  if (auto* over = capability<PromptOverrider>(runner)) {
    std::string chosen = over->SystemPromptOverride();
    if (!chosen.empty()) prompt_id = chosen;
  }

  // Counts the first try too, so the normal mode allows three retries and the resilient mode
  // eight.
  const int max_attempts = resilient ? 9 : 4;
  RunOutcome last;
  for (int n = 1; n <= max_attempts; ++n) {
    swarmlog::Debugf(kLogCategory, 2, "run_attempt agent={} attempt={}/{} system_prompt={}", id, n, max_attempts,
                     prompt_id);
    last = runner->Run(run->ctx, prompt_id, prompt, urls);
    // Ends the loop on success, on an ended context or on an error that does not look transient;
    // trying again could not help in those cases.
    if (!last.Err || run->ctx.IsDone() || !IsTransientError(last.Err->Message())) break;
    // The delay doubles with each attempt. Normal mode waits 1, 2, then 4 seconds; resilient mode
    // starts at 2 and is capped, so the sixth attempt's 64 becomes 60.
    const int64_t secs = resilient ? std::min<int64_t>(int64_t{1} << n, 60) : int64_t{1} << (n - 1);
    const base::Duration wait = std::chrono::seconds(secs);
    if (base::SleepFor(run->ctx, wait)) {
      swarmlog::Debugf(kLogCategory, 2, "retry_backoff agent={} delay={} err={}", id, base::FormatDuration(wait),
                       base::GoQuote(last.Err->Message()));
    }
  }

  // Tested before the error and before success: once the context has ended, the run counts as
  // timed out or cancelled, whatever the runner returned. Its output is still passed on.
  if (run->ctx.IsDone()) {
    // Must come before completeSubagent, which builds the payload from the record. The other
    // endings below keep the same order.
    collectFigures(run, runner, follow_up, remembered_calls);
    bool inactivity = false;
    {
      std::shared_lock lock(mu_);
      inactivity = run->rec->inactivityKilled;
    }
    auto err = run->ctx.Err();
    // An inactivity kill leaves a cancelled context, not an expired one, so the flag is needed
    // beside the deadline check.
    if (inactivity || (err && err->Is(base::kDeadlineExceeded))) {
      swarmlog::Debugf(kLogCategory, 1, "run_timeout agent={} inactivity={}", id, flag(inactivity));
      completeSubagent(run, false, last.Output, "timeout exceeded");
      std::unique_lock lock(mu_);
      if (run->rec->generation == run->generation && run->rec->pub.CompletionResult) {
        run->rec->pub.CompletionResult->TimedOut = true;
      }
    } else {
      swarmlog::Debugf(kLogCategory, 1, "run_cancelled agent={}", id);
      completeSubagent(run, false, last.Output, "cancelled");
    }
    return;
  }
  if (last.Err) {
    swarmlog::Debugf(kLogCategory, 1, "run_failed agent={} err={}", id, base::GoQuote(last.Err->Message()));
    collectFigures(run, runner, follow_up, remembered_calls);
    completeSubagent(run, false, last.Output, last.Err->Message());
    return;
  }
  collectFigures(run, runner, follow_up, remembered_calls);
  {
    std::unique_lock lock(mu_);
    if (run->rec->generation == run->generation) {
      // Only a successful answer enters the history, so a follow-up to a failed run is shown the
      // earlier task without a reply.
      run->rec->pub.ConversationHistory.push_back({"assistant", last.Output, run->clock->Now()});
    }
  }
  completeSubagent(run, true, last.Output, "");
}

void SubagentManager::collectFigures(const std::shared_ptr<Run>& run, const RunnerPtr& runner, bool follow_up,
                                     int64_t remembered_calls) {
  // Copies the runner's figures into the record. The runner is asked before mu_ is taken, so a
  // slow answer does not hold up other subagents.
  std::vector<std::string> read = runner->GetFilesRead();
  std::vector<std::string> edited = runner->GetFilesEdited();
  const int64_t calls = runner->GetToolCallsCount();
  const int64_t tokens = runner->GetTokensUsed();
  std::optional<QAFindingsPayload> findings;
  std::string type;
  {
    std::shared_lock lock(mu_);
    type = run->rec->pub.SubagentType;
  }
  if (type == kTypeQA) {
    if (auto* qa = capability<QAFindingsProvider>(runner)) findings = qa->GetQAFindings();
  }
  std::unique_lock lock(mu_);
  Record& r = *run->rec;
  if (r.generation != run->generation) return;
  // A follow-up extends the file lists and adds to the call count: 5 calls remembered and 3
  // reported by the runner give 8. The sum replaces the live count kept by progress events. Tokens
  // are overwritten in both cases.
  if (follow_up) {
    r.pub.FilesRead.insert(r.pub.FilesRead.end(), read.begin(), read.end());
    r.pub.FilesEdited.insert(r.pub.FilesEdited.end(), edited.begin(), edited.end());
    r.pub.ToolCallsCount = calls + remembered_calls;
  } else {
    r.pub.FilesRead = std::move(read);
    r.pub.FilesEdited = std::move(edited);
    r.pub.ToolCallsCount = calls;
  }
  r.pub.TokensUsed = tokens;
  // No findings this time leaves those of an earlier run in place.
  if (findings) r.qaFindings = std::move(findings);
}

// ---- completion ----

bool SubagentManager::completeSubagent(const std::shared_ptr<Run>& run, bool success, const std::string& output,
                                       const std::string& err) {
  // Ends a run exactly once: stores the result, then tells the listeners, then releases the
  // waiter. Returns false and changes nothing if the run is stale or already has its result, as
  // when a forced completion came before the runner's own return.
  std::vector<std::string> descendants;
  {
    RunnerPtr runner;
    bool subplanner = false;
    {
      std::shared_lock lock(mu_);
      runner = run->rec->runner;
      subplanner = run->rec->pub.SubagentType == kTypeSubplanner;
    }
    if (subplanner) {
      if (auto* p = capability<DescendantEditedFilesProvider>(runner)) descendants = p->GetDescendantEditedFiles();
    }
  }
  SubagentCompletionPayload payload;
  SubagentEvent event;
  RunnerPtr released;
  std::shared_ptr<DoneSignal> done;
  bool background = false;
  std::string label;
  std::string status;
  {
    std::unique_lock lock(mu_);
    Record& r = *run->rec;
    if (r.generation != run->generation) return false;
    // Both parts are needed. A killed status can stand before the run has ended, and such a run
    // must still get its result here.
    if (IsTerminalStatus(r.pub.Status) && r.pub.CompletionResult) return false;
    r.pub.CompletedAt = run->clock->Now();
    if (success) {
      r.pub.Status = std::string(kStatusCompleted);
    } else if (r.pub.Status != kStatusKilled) {
      // The status is chosen by the exact text, so these strings must stay the same as those
      // passed by startGrace and runSubagent. Any other text, such as a runner's error, means
      // failed.
      if (err == "timeout exceeded") {
        r.pub.Status = std::string(kStatusTimeout);
      } else if (err == "cancelled" || err == "killed") {
        r.pub.Status = std::string(kStatusKilled);
      } else {
        r.pub.Status = std::string(kStatusFailed);
      }
    }
    for (const std::string& path : descendants) {
      // A file edited by both the subplanner and a descendant is listed once.
      if (std::find(r.pub.FilesEdited.begin(), r.pub.FilesEdited.end(), path) == r.pub.FilesEdited.end()) {
        r.pub.FilesEdited.push_back(path);
      }
    }
    status = r.pub.Status;
    payload.AgentID = r.pub.AgentID;
    payload.Success = success;
    payload.OutputText = output;
    payload.FilesRead = r.pub.FilesRead;
    payload.FilesEdited = r.pub.FilesEdited;
    payload.ToolCallsCount = r.pub.ToolCallsCount;
    payload.TokensUsed = r.pub.TokensUsed;
    payload.TimedOut = status == kStatusTimeout;
    payload.ErrorMessage = err;
    // A killed run is reported as "cancelled"; the other reasons follow the status.
    payload.TerminalReason = status == kStatusKilled    ? "cancelled"
                             : status == kStatusTimeout ? "timeout"
                             : status == kStatusCompleted ? "completed"
                                                          : "failed";
    payload.Escalations = r.pub.Escalations;
    payload.QAFindings = r.qaFindings;
    r.pub.CompletionResult = payload;
    // Moved out under the lock so that nobody else can pick it up, and closed further down once
    // the lock is released. Types that keep their runner leave released null, and the close is
    // skipped.
    if (!KeepsRunner(r.pub.SubagentType)) released = std::move(r.runner);
    done = r.done;
    background = r.pub.RunInBackground;
    label = r.pub.ShortLabel.empty() ? r.pub.AgentID : r.pub.ShortLabel;
    event.Type = "subagent_completed";
    event.AgentID = r.pub.AgentID;
    event.Task = r.pub.Task;
    event.Status = status;
    event.Payload = payload;
    event.ParentToolCallID = r.pub.ParentToolCallID;
    event.SubagentType = r.pub.SubagentType;
  }
  if (auto* closer = capability<ClosableRunner>(released)) (void)closer->Close();
  released.reset();
  // Everything the run tells others about its end goes out before a waiting
  // start is released, so the caller finds the event, nudge and notice there.
  emitEvent(event);
  if (background) {
    // A failure is named as one, so the parent does not read it as done work.
    std::string nudge;
    if (success) {
      nudge = fmt::format("Background subagent {} completed: {}", payload.AgentID, TruncateString(output, 200));
    } else {
      nudge = fmt::format("Background subagent {} {}: {}", payload.AgentID, payload.TerminalReason, err);
      if (!output.empty()) nudge += "\nOutput: " + TruncateString(output, 200);
    }
    std::unique_lock lock(mu_);
    completedNudges_.push_back(std::move(nudge));
  }
  std::function<void(const std::string&, const SubagentCompletionPayload&)> hook;
  {
    std::shared_lock lock(mu_);
    hook = onChildComplete_;
  }
  // Runs as a task of its own, with its own copies, so a slow hook does not delay the caller
  // waiting for this run.
  if (hook) tasks_.Go([hook, payload] { hook(payload.AgentID, payload); });
  notify_->TrySend({payload.AgentID, success, label, TruncateString(output, 300),
                    static_cast<int64_t>(payload.FilesEdited.size())});
  // On a forced completion this lets the caller go on while the runner may still be inside Run;
  // its late return is then declined above.
  done->Raise();
  swarmlog::Debugf(kLogCategory, 1,
                   "complete agent={} success={} status={} tools={} tokens={} files_read={} files_edited={} err={}",
                   payload.AgentID, flag(success), status, payload.ToolCallsCount, payload.TokensUsed,
                   payload.FilesRead.size(), payload.FilesEdited.size(), base::GoQuote(err));
  return true;
}

// ---- progress and escalations ----

void SubagentManager::UpdateSubagentCurrentTool(const std::string& id, const std::string& tool,
                                                const std::string& arg) {
  // Receives the runner's tool events. Besides the display text it refreshes the activity time, so
  // status events also hold off the inactivity timeout. An unknown id is ignored.
  SubagentEvent event;
  RunnerPtr runner;
  {
    std::unique_lock lock(mu_);
    auto it = agents_.find(id);
    if (it == agents_.end()) return;
    Record& r = *it->second;
    std::string text;
    // The four reserved names describe the model's state and are not counted as tool calls.
    if (tool == "__status_running") {
      text = "Running...";
    } else if (tool == "__status_waiting") {
      text = "Waiting for model...";
    } else if (tool == "__status_thinking") {
      text = "Thinking...";
    } else if (tool == "__status_streaming") {
      // Streaming keeps the text already shown, so the last tool or state stays visible.
      text = r.pub.CurrentTool;
    } else {
      // For example, "read_file" with "a.txt" shows as "Read File (a.txt)".
      text = SnakeToTitleCase(tool);
      if (!arg.empty()) text = fmt::format("{} ({})", text, arg);
      ++r.pub.ToolCallsCount;
    }
    r.pub.CurrentTool = text;
    // On the clock the record's latest run was started with.
    r.pub.LastActivityAt = r.clock ? r.clock->Now() : std::chrono::system_clock::now();
    runner = r.runner;
    event.Type = "subagent_progress";
    event.AgentID = id;
    event.Task = r.pub.Task;
    event.Status = std::string(kStatusRunning);
    event.ParentToolCallID = r.pub.ParentToolCallID;
    event.CurrentTool = text;
    event.SubagentType = r.pub.SubagentType;
  }
  // Asked outside the lock. The local copy keeps the runner alive even if completion releases it
  // meanwhile.
  event.TokensUsed = runner ? runner->GetTokensUsed() : 0;
  swarmlog::Debugf(kLogCategory, 2, "progress agent={} tool={} arg={} current={} tokens={}", id, base::GoQuote(tool),
                   base::GoQuote(arg), base::GoQuote(event.CurrentTool), event.TokensUsed);
  emitEvent(event);
}

void SubagentManager::AddEscalation(const std::string& id, const std::string& message, const std::string& severity) {
  SubagentEvent event;
  {
    std::unique_lock lock(mu_);
    auto it = agents_.find(id);
    if (it == agents_.end()) return;
    Record& r = *it->second;
    // Kept on the record and copied into the payload at completion. A follow-up does not clear the
    // list, so its result carries earlier escalations as well.
    r.pub.Escalations.push_back({message, severity});
    event.Type = "subagent_escalated";
    event.AgentID = id;
    event.Task = r.pub.Task;
    event.Status = r.pub.Status;
    event.Message = message;
    event.ParentToolCallID = r.pub.ParentToolCallID;
    event.SubagentType = r.pub.SubagentType;
  }
  emitEvent(event);
}

}  // namespace vorlan::tools::subagent
