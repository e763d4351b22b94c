/*
 * Starts a QA subagent to check another agent's work and turns what it leaves behind into a
 * Result. A foreground check blocks in StartSubagent under a limit chosen by tier, while a
 * background check returns the child's id and leaves a thread polling the manager until the child
 * finishes or the context ends. Both build their prompt with TaskText and publish start and
 * completion through the current event receiver. The mutex guards that receiver, the list of
 * waiting threads and the closing flag, and destruction cancels and collects those threads.
 */
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "qadispatch/qadispatch.h"

namespace vorlan::qadispatch {

namespace {

namespace sub = tools::subagent;

const base::Error kNoManager("QA dispatcher has no subagent manager");

constexpr const char* kClosing =
    "Record all findings using the QA tools (record_finding, update_finding). At the end, call "
    "get_findings_summary and provide your overall assessment.";

constexpr const char* kTier1Opening =
    "Perform a CODE REVIEW verification only. This is a worker-level check — do NOT build or launch the "
    "application, do NOT start any servers or TUI sessions.\n\n";

constexpr const char* kTier1Steps =
    "Your verification must:\n"
    "1. Read the changed files listed above and verify the logic is correct.\n"
    "2. Check that the change matches the stated intent in the summary.\n"
    "3. Run the project's compile or lint check for its language (for example `go vet ./...`, `cargo check`, "
    "`tsc --noEmit`, `python -m py_compile` or the C/C++ build) to confirm there are no syntax or type errors.\n"
    "4. Look for obvious regressions, off-by-one errors or missing edge cases in the changed code.\n\n"
    "Do NOT run the application, do NOT use the legacy tmux interactive terminal tools and do NOT use the "
    "`os_*` desktop tools. A thorough code review is sufficient at this level — behavioural testing happens at "
    "the subplanner level.\n\n";

constexpr const char* kAdversarialOpening =
    "Systematically test and verify this work with an adversarial mindset. Focus first on the explicit acceptance "
    "criteria and requested scope in the summary above. Do not expand scope into unrelated hardening or general "
    "polish unless it directly breaks the requested behavior.\n\n";

constexpr const char* kTestingStrategy =
    "Testing strategy:\n"
    "- Terminal applications: prefer the shell tools (`shell`, `shell_tty_input`, `shell_read`); use the legacy "
    "tmux terminal tools only when they are enabled in this run.\n"
    "- Native graphical applications: use the desktop tools (`os_key_type`, `os_mouse_click`, `os_focus_app`, "
    "...) only when terminal testing is impossible, and always take an `os_screenshot_desktop` before any "
    "`os_key_type` or `os_mouse_click` to confirm the focused window.\n"
    "- Web applications: use the browser tools (`go_to_url`, `click_element`, `screenshot_browser`, ...).\n\n";

constexpr const char* kAdversarialRules =
    "Focus your testing on the specific behaviour described in the summary above. Do not re-test unrelated "
    "features. If you notice out-of-scope polish issues, record them as low/info findings rather than blocking "
    "findings.\n\n";

// Both halves matter: callers dereference CompletionResult straight after this returns true, and a
// result seen beside any other status is still treated as unfinished.
bool finished(const sub::SubagentInstance& inst) {
  return inst.CompletionResult &&
         (inst.Status == "completed" || inst.Status == "failed" || inst.Status == "timeout" || inst.Status == "killed");
}

// A wake-up for the waiting task: the next poll tick or the context's end.
struct Ticker {
  std::mutex mu;
  std::condition_variable cv;
  // Remembers a wake-up that arrives before the wait begins, which a bare notify would lose.
  bool fired = false;

  void fire() {
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  }
};

}  // namespace

// Tier 1 alone gets the review text; every other value, such as 0 or 2, gets the adversarial one.
// Background prompts drop the step list or testing strategy but keep the scope rules, so tier 1 in
// the background is just header, opening and closing.
std::string TaskText(const std::string& agentName, const std::string& summary, int64_t tier, bool background) {
  std::string text = fmt::format("QA verification requested for agent {}.\n\nSummary of work completed:\n{}\n\n",
                                 agentName, summary);
  if (tier == 1) {
    text += kTier1Opening;
    if (!background) text += kTier1Steps;
  } else {
    text += kAdversarialOpening;
    if (!background) text += kTestingStrategy;
    text += kAdversarialRules;
  }
  text += kClosing;
  return text;
}

// Success and blocking findings are independent: a run that succeeds can still report a blocking
// bug. Without a findings digest, HasBlockingFindings is false.
Result ResultFromPayload(const std::string& id, const sub::SubagentCompletionPayload& payload) {
  Result r;
  r.AgentID = id;
  r.Output = payload.OutputText;
  r.Success = payload.Success;
  r.TimedOut = payload.TimedOut;
  r.Error = payload.ErrorMessage;
  r.Findings = payload.QAFindings;
  r.HasBlockingFindings = payload.QAFindings && payload.QAFindings->Summary.HasBlocking;
  return r;
}

Dispatcher::Dispatcher(std::shared_ptr<sub::SubagentManager> manager, std::shared_ptr<Events> events)
    : manager_(std::move(manager)), events_(std::move(events)) {}

Dispatcher::~Dispatcher() {
  std::list<waiter> waiters;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // The list is taken out under the lock so that the joins below run without it; a waiting task
    // may need mu_ in events() before it can return.
    waiters.swap(waiters_);
  }
  // All waits are cancelled before the first join, so they wind down together instead of one after
  // another.
  for (auto& w : waiters) w.cancel();
  for (auto& w : waiters) {
    if (!w.thread.joinable()) continue;
    // A completion handler that drops the last owner runs this on its own
    // waiting task, which has nothing left to do but return.
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
}

void Dispatcher::SetEvents(std::shared_ptr<Events> events) {
  std::lock_guard lock(mu_);
  events_ = std::move(events);
}

std::shared_ptr<Events> Dispatcher::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

base::Result<Result> Dispatcher::Dispatch(const base::Context& ctx, const std::string& summary,
                                          const std::string& agentName, int64_t tier) {
  if (!manager_) return base::Fail(kNoManager);
  const std::string task = TaskText(agentName, summary, tier, false);
  auto [limited, release] = base::WithTimeout(ctx, tier == 1 ? kTier1Limit : kDefaultTierLimit);
  // One snapshot serves both events, so a SetEvents call during the check cannot split the pair
  // between two receivers.
  auto bus = events();
  // The id is empty because the child does not exist yet.
  if (bus) bus->QAStarted(ctx, "", agentName, summary);
  auto started = manager_->StartSubagent(limited, task, "qa", false, false, {}, "", "QA: " + agentName);
  if (!started.Payload) {
    // The run ended without leaving a payload: report it as a failed check.
    const std::string err = fmt::format("QA subagent {} ended without a result", started.AgentID);
    if (bus) bus->QACompleted(ctx, started.AgentID, false, "", err);
    release();
    Result r;
    r.AgentID = started.AgentID;
    r.Error = err;
    return r;
  }
  Result r = ResultFromPayload(started.AgentID, *started.Payload);
  // The check's own limit ran out while the caller's context still runs.
  if (!r.Success && !ctx.IsDone()) {
    // Read before release(), so that only the deadline, not the release itself, can be behind the
    // error. A caller whose own context has ended does not get TimedOut set here.
    if (auto err = limited.Err(); err && err->Is(base::kDeadlineExceeded)) r.TimedOut = true;
  }
  if (bus) bus->QACompleted(ctx, r.AgentID, r.Success, r.Output, r.Error);
  release();
  return r;
}

base::Result<std::string> Dispatcher::DispatchBackground(const base::Context& ctx, const std::string& summary,
                                                         const std::string& agentName, int64_t tier,
                                                         CompletionFunc onComplete) {
  if (!manager_) return base::Fail(kNoManager);
  const std::string task = TaskText(agentName, summary, tier, true);
  if (auto bus = events()) bus->QAStarted(ctx, "", agentName, summary);
  // The child runs on the caller's ctx, not on the derived wctx, so cancelling the wait does not
  // cancel the child through its context. No tier limit is applied here; tier only shapes the
  // prompt.
  auto started = manager_->StartSubagent(ctx, task, "qa", true, false, {}, "", "QA: " + agentName);
  const std::string id = started.AgentID;
  auto [wctx, cancel] = base::WithCancel(ctx);
  std::lock_guard lock(mu_);
  // Checked under the same lock the destructor uses to take the list, so no waiter is added after
  // that point.
  if (closing_) {
    cancel();
    return base::Fail("QA dispatcher is closed");
  }
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    // The flag is the last thing a waiting thread sets and it needs no lock afterwards, so joining
    // it while holding mu_ cannot deadlock.
    if (it->done->load()) {
      it->thread.join();
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  auto doneFlag = std::make_shared<std::atomic<bool>>(false);
  // The thread shares ownership of the flag because its list entry may be gone, after a detach, by
  // the time it stores true.
  waiters_.push_back(
      waiter{std::thread([this, wctx = wctx, id, doneFlag, onComplete = std::move(onComplete)]() mutable {
               waitInBackground(wctx, id, std::move(onComplete));
               doneFlag->store(true);
             }),
             cancel, doneFlag});
  return id;
}

// Nothing after onComplete may touch a member: the handler may have destroyed this dispatcher. The
// remaining steps use only locals and the shared ticker.
void Dispatcher::waitInBackground(const base::Context& ctx, const std::string& id, CompletionFunc onComplete) {
  bool done = false;
  auto finish = [&](const base::Result<Result>& result) {
    if (done) return;
    done = true;
    if (result) {
      if (auto bus = events()) {
        // Uses a fresh context because the waiting one may already be cancelled. A wait that ends
        // in an error publishes no event and reaches onComplete alone.
        bus->QACompleted(base::Context::Background(), result->AgentID, result->Success, result->Output,
                         result->Error);
      }
    }
    if (onComplete) onComplete(result);
  };

  // Shared with the timer and context callbacks, so a late one still finds a live object.
  auto ticker = std::make_shared<Ticker>();
  auto stopOnDone = ctx.AfterDone([ticker] { ticker->fire(); });
  std::optional<sub::SubagentInstance> last;
  while (!done) {
    // A one-shot timer is armed anew on each round, on the context's clock, which lets a fake
    // clock drive the polling.
    std::shared_ptr<base::TimerHandle> tick = ctx.GetClock()->AfterFunc(kBackgroundPoll, [ticker] { ticker->fire(); });
    {
      std::unique_lock lock(ticker->mu);
      ticker->cv.wait(lock, [&] { return ticker->fired; });
      ticker->fired = false;
    }
    tick->Stop();
    // Tested after the flag is cleared, so a context end that merged with a tick into one wake-up
    // is still noticed.
    if (ctx.IsDone()) {
      // One more look at what the last lookup saw.
      if (last) last = manager_->GetSubagent(id);
      if (last && finished(*last)) {
        finish(ResultFromPayload(id, *last->CompletionResult));
      } else {
        finish(base::Fail(ctx.Err().value_or(base::Error("context canceled"))));
      }
      break;
    }
    // An unknown or still running child simply leads to another round.
    last = manager_->GetSubagent(id);
    if (last && finished(*last)) finish(ResultFromPayload(id, *last->CompletionResult));
  }
  if (stopOnDone) stopOnDone->Stop();
}

}  // namespace vorlan::qadispatch
