// The workflow executor: ExecuteWorkflow writes the run record and hands
// it to a task of runs, which alone changes it from then on and rewrites
// its file at every step transition.
//
// An agent step runs in a runtime of its own from the host (outside the
// application's runtime table, no window events) with a collector task
// draining its runner; the step waits for the collector, its time limit on
// clock, or the run group's cancellation, whichever comes first, and
// always lets go of the runtime before it returns.
#include <fmt/format.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/gostr.h"
#include "base/utf8.h"
#include "config/config.h"
#include "desktop/bridge/desktop_event.h"
#include "desktop/orchestration/orchestration.h"

namespace vorlan::desktop::app {
namespace {

// In minutes; stands in for an unset limit both for a whole workflow and for a single agent step.
constexpr int64_t kOrchDefaultMinutes = 180;
// In bytes, not characters, and with the closing dots included.
constexpr size_t kOrchSummaryLimit = 500;
constexpr const char* kOrchEmDash = "\xE2\x80\x94";

// A missing key, a value that is not a string and data that is not an object all give an empty
// text, so callers test for one thing only.
std::string OrchDataText(const base::Json& data, const char* key) {
  if (!data.is_object()) return {};
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Steps of these types do no work in the executor; the text is their whole result. A type that is
// not listed reports "Completed".
std::string OrchFixedSummary(const std::string& type) {
  if (type == "output") return "Output delivered";
  if (type == "trigger") return "Event received";
  if (type == "guardrail") return "Approved automatically";
  if (type == "data_source") return "Data fetched successfully";
  if (type == "workflow_ref") return "Sub-workflow completed";
  return "Completed";
}

}  // namespace

// ---- the run group ----

orchRunGroup::orchRunGroup() {
  // One context serves all tasks of the group, so a single cancel reaches every run at once.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

// Starts fn on a thread of its own, or returns false once stopping has begun. A thread cannot join
// itself, so an ending task leaves its key in ended_ and the next Go joins it; finished threads
// therefore wait only until another run starts.
bool orchRunGroup::Go(std::function<void(const base::Context&)> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    for (uint64_t key : ended_) {
      auto it = threads_.find(key);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    ended_.clear();
    ++running_;
    const uint64_t key = next_++;
    // Started with the lock held: a task that ends at once has to wait to report its key, and by
    // then its thread is in threads_.
    threads_.emplace(key, std::thread([this, key, fn = std::move(fn)] {
      fn(ctx_);
      std::lock_guard l(mu_);
      --running_;
      ended_.push_back(key);
      cv_.notify_all();
    }));
  }
  // Each has left its task and released the lock; joining only waits for
  // the thread's own exit.
  for (auto& t : done) t.join();
  return true;
}

// Waits in real time, not on the application's clock, and returns false if tasks are still running
// when it is up. It counts tasks, not threads, so ended threads may still be held when it returns
// true.
bool orchRunGroup::WaitIdle(base::Duration real_timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, real_timeout, [&] { return running_ == 0; });
}

// stopping_ is set under the same lock as the swap, so no Go can add a thread that would be missed
// here. The joins happen without the lock, because each ending task needs it to report. A task
// must not call this itself, as it would be joining its own thread.
void orchRunGroup::StopAndJoin() {
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    ended_.clear();
  }
  if (cancel_) cancel_();
  for (auto& [key, t] : threads) {
    if (t.joinable()) t.join();
  }
}

// Counts ended threads that nobody has joined yet as well as running ones.
size_t orchRunGroup::Held() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

// ---- ordering and conditions ----

std::vector<std::string> orchTopologicalSort(const std::vector<OrchWorkflowNode>& nodes,
                                             const std::vector<OrchWorkflowEdge>& edges) {
  // Takes nodes with no open predecessor first, in list order, and releases a node once its last
  // incoming edge is used up. Nodes a, b, c with edges a to c and b to c give a, b, c. An edge
  // listed twice is counted twice and taken off twice, so it does no harm.
  std::map<std::string, std::vector<std::string>> succ;
  std::map<std::string, int> indegree;
  for (const auto& n : nodes) {
    succ.try_emplace(n.id);
    indegree.try_emplace(n.id, 0);
  }
  for (const auto& e : edges) {
    succ[e.source].push_back(e.target);
    indegree.try_emplace(e.source, 0);
    ++indegree[e.target];
  }
  std::deque<std::string> queue;
  for (const auto& n : nodes) {
    if (indegree[n.id] == 0) queue.push_back(n.id);
  }
  std::vector<std::string> order;
  std::set<std::string> placed;
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    // A node listed twice is queued twice; it runs once.
    if (!placed.insert(id).second) continue;
    order.push_back(id);
    for (const auto& s : succ[id]) {
      if (--indegree[s] == 0) queue.push_back(s);
    }
  }
  // What is left sits on a cycle, behind one, or behind an edge from an unlisted source. These
  // nodes are added in list order, so each listed node still gets a step.
  for (const auto& n : nodes) {
    if (placed.insert(n.id).second) order.push_back(n.id);
  }
  return order;
}

// The sentence returned is more than a message: runWorkflow takes the branch from whether it
// starts with "Condition met", so a change of wording here changes which steps run.
std::string orchEvaluateCondition(const OrchWorkflowNode& node, const std::string& input) {
  const std::string dash = kOrchEmDash;
  std::string raw;
  bool have = false;
  if (node.data.is_object()) {
    auto it = node.data.find("condition");
    if (it != node.data.end() && it->is_string()) {
      raw = it->get<std::string>();
      have = true;
    }
  }
  // No expression counts as true. One made only of spaces gets past this test and ends in the last
  // match, where the empty text is found in any input.
  if (!have || raw.empty()) return "Condition met " + dash + " no expression (default true)";
  const std::string trimmed = base::TrimSpace(raw);
  const std::string expr = base::ToLowerASCII(trimmed);
  const std::string lower_input = base::ToLowerASCII(input);
  if (expr == "true" || expr == "always") return "Condition met " + dash + " always true";
  if (expr == "false" || expr == "never") return "Condition not met " + dash + " always false";
  if (expr == "not empty" || expr == "!empty") {
    return base::TrimSpace(input).empty() ? "Condition not met " + dash + " output is empty"
                                          : "Condition met " + dash + " output is not empty";
  }
  // Both sides are in lower case: "Contains ERROR" is met by "2 errors found". A bare "contains"
  // without an operand does not match this prefix and is searched for as a word further down.
  if (expr.starts_with("contains ")) {
    const std::string x = base::TrimSpace(std::string_view(expr).substr(9));
    return lower_input.find(x) != std::string::npos
               ? fmt::format("Condition met {} output contains {}", dash, base::GoQuote(x))
               : fmt::format("Condition not met {} output does not contain {}", dash, base::GoQuote(x));
  }
  if (expr.starts_with("equals ")) {
    // Cut from trimmed and not from expr, so case counts here: "equals Done" is met by " Done "
    // but not by "done".
    const std::string x = base::TrimSpace(std::string_view(trimmed).substr(7));
    return base::TrimSpace(input) == x ? fmt::format("Condition met {} output equals {}", dash, base::GoQuote(x))
                                       : fmt::format("Condition not met {} output does not equal {}", dash,
                                                     base::GoQuote(x));
  }
  // Anything else is plain text to look for in the input, ignoring ASCII case.
  return lower_input.find(expr) != std::string::npos
             ? fmt::format("Condition met {} output matches {}", dash, base::GoQuote(raw))
             : fmt::format("Condition not met {} output does not match {}", dash, base::GoQuote(raw));
}

// ---- starting a run ----

base::Result<OrchRunRecord> Orchestration::ExecuteWorkflow(const std::string& workflow_id, const std::string& trigger_kind) {
  auto wf = GetWorkflow(workflow_id);
  if (!wf) {
    return std::unexpected(base::Error::Wrapped(
        fmt::format("failed to load workflow {}: {}", base::GoQuote(workflow_id), wf.error().Message()), wf.error()));
  }
  if (!wf->enabled) return base::Fail("workflow {} is disabled", base::GoQuote(wf->name));
  const std::string now = stamp();
  // Sorted once, and the same order goes into the record's steps and to the task. runWorkflow
  // pairs the two by index, so they must not be built separately.
  std::vector<std::string> order = orchTopologicalSort(wf->nodes, wf->edges);
  OrchRunRecord run;
  run.workflow_id = wf->id;
  run.workflow_name = wf->name;
  run.triggered_by = "local";
  run.triggered_at = now;
  run.started_at = now;
  run.status = "running";
  const std::string kind = base::TrimSpace(trigger_kind);
  run.trigger_context.event_type = kind.empty() ? "manual" : kind;
  for (const auto& id : order) {
    OrchNodeExecution step;
    step.node_id = id;
    step.status = "pending";
    run.node_executions.push_back(std::move(step));
  }
  auto stored = CreateRun(std::move(run));
  if (!stored) return std::unexpected(stored.error());
  // The task outlives this call, so record, definition and order are copied in. A workflow edited
  // later does not change a run already under way.
  const bool started = runs.Go([this, run = *stored, def = *wf, order](const base::Context& ctx) {
    runWorkflow(ctx, run, def, order);
  });
  if (!started) return base::Fail("workflow {} not started: the application is stopping", base::GoQuote(wf->name));
  return *stored;
}

// ---- the run's task ----

void Orchestration::runWorkflow(const base::Context& ctx, OrchRunRecord run, const OrchWorkflowDefinition& wf,
                                const std::vector<std::string>& order) {
  const auto clock = clockOrReal();
  const base::TimePoint start = clock->Now();
  const int64_t limit = wf.settings.timeout_minutes > 0 ? wf.settings.timeout_minutes : kOrchDefaultMinutes;
  const base::TimePoint deadline = start + std::chrono::minutes(limit);
  // Only "stop" ends the run at a failed step; any other value lets it go on.
  const std::string policy = wf.settings.failure_policy.empty() ? "stop" : wf.settings.failure_policy;
  std::map<std::string, OrchWorkflowNode> table;
  for (const auto& n : wf.nodes) table[n.id] = n;
  std::set<std::string> skipped;
  std::string last_summary;
  // A failed write does not end the run. The next save passes the whole record again, not just
  // what changed.
  auto save = [&] { (void)UpdateRunOnDisk(run); };

  for (size_t i = 0; i < order.size() && i < run.node_executions.size(); ++i) {
    // The application is going away: the run stays "running" on disk and is
    // marked interrupted at the next start-up.
    if (ctx.IsDone()) return;
    auto found = table.find(order[i]);
    // An edge can name a target that is not among the nodes; its id is in the order but there is
    // nothing to run, and its step stays "pending".
    if (found == table.end()) continue;
    const OrchWorkflowNode& node = found->second;
    OrchNodeExecution& step = run.node_executions[i];
    // Looked at only between steps, so a step begun just before the deadline is not cut short by
    // it; the next one fails instead. Steps after that stay "pending".
    if (clock->Now() > deadline) {
      step.status = "failed";
      step.error = "workflow timeout exceeded";
      run.status = "failed";
      run.error = fmt::format("Workflow timed out after {} minutes", limit);
      save();
      break;
    }
    // last_summary is left alone here, so a later condition judges the last step that really ran.
    if (skipped.count(node.id)) {
      step.status = "skipped";
      step.output_summary = std::string("Skipped ") + kOrchEmDash + " conditional branch not taken";
      save();
      continue;
    }
    step.status = "running";
    step.started_at = stamp();
    // Saved before the work starts, so the file shows which step is under way, also when the
    // application stops in the middle of it.
    save();

    orchStepResult result;
    if (node.type == "agent") {
      result = executeAgentNode(ctx, node, wf);
      // The result of a step cut off by the shutdown is dropped without a save, so the file keeps
      // showing the step as running.
      if (ctx.IsDone()) return;
    } else if (node.type == "conditional") {
      result.summary = orchEvaluateCondition(node, last_summary);
      const std::string branch = result.summary.starts_with("Condition met") ? "true" : "false";
      for (const auto& e : wf.edges) {
        // An edge without a label is followed either way. With the condition met, the target of an
        // edge labelled "false" is skipped, those labelled "true" or not at all are kept. The
        // comparison is exact, and only the target itself is marked, not the nodes after it.
        if (e.source == node.id && !e.label.empty() && e.label != branch) skipped.insert(e.target);
      }
    } else {
      result.summary = OrchFixedSummary(node.type);
    }

    if (result.err) {
      step.status = "failed";
      step.error = result.err->Message();
      // Under other policies the failure stays with the step, and the run's status is left as it
      // is.
      if (policy == "stop") {
        run.status = "failed";
        run.error = fmt::format("Node {} failed: {}", base::GoQuote(node.id), step.error);
      }
    } else {
      step.status = "completed";
    }
    step.completed_at = stamp();
    step.output_summary = result.summary;
    step.tokens_used = result.tokens;
    run.total_tokens += result.tokens;
    // Set after a failed step too, where the text may be empty, and after a condition, whose
    // sentence then is the input of a condition right behind it.
    last_summary = result.summary;
    save();
    if (run.status == "failed" && policy == "stop") break;
  }

  // Under a continuing policy a run with failed steps still ends as "completed"; its error text is
  // what tells it from a clean one.
  if (run.status != "failed") {
    run.status = "completed";
    for (const auto& s : run.node_executions) {
      if (s.status == "failed") {
        run.error = "Some nodes failed (failure policy: continue)";
        break;
      }
    }
  }
  run.completed_at = stamp();
  run.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - start).count();
  save();
  // Taken only now, for the audit entry, so the lock is not held while the steps above do their
  // work.
  std::unique_lock lock(mu_);
  OrchAuditEntry e;
  e.event = run.status == "failed" ? "run.failed" : "run.completed";
  e.workflow_id = run.workflow_id;
  e.run_id = run.id;
  e.details = {{"status", run.status}, {"durationMs", run.duration_ms}};
  (void)appendAuditEntryLocked(std::move(e));
}

// ---- the agent step ----

orchStepResult Orchestration::executeAgentNode(const base::Context& ctx, const OrchWorkflowNode& node,
                                               const OrchWorkflowDefinition& wf) {
  orchStepResult out;
  const std::string agent_ref = OrchDataText(node.data, "agent_ref");
  std::string label = OrchDataText(node.data, "label");
  if (label.empty()) label = node.id;

  std::optional<OrchAgentDefinition> def;
  if (!agent_ref.empty()) {
    auto got = GetAgent(agent_ref);
    if (!got) {
      // GetAgent already words its failure as "agent %q not found: …".
      const std::string head = fmt::format("agent {} not found: ", base::GoQuote(base::TrimSpace(agent_ref)));
      // Passing on an error already worded this way avoids saying "agent not found" twice.
      out.err = got.error().Message().starts_with(head)
                    ? got.error()
                    : base::Error::Wrapped(fmt::format("agent {} not found: {}", base::GoQuote(agent_ref),
                                                       got.error().Message()),
                                           got.error());
      return out;
    }
    def = std::move(*got);
  }

  const std::string prompt = fmt::format("Execute the following workflow task: {}", label);
  orchAgentSettings profile;
  profile.Mode = "auto";
  profile.ReasoningEffort = "medium";
  profile.SystemPromptID = "vexil";
  if (def) {
    const std::string& effort = def->runtime.reasoning_effort;
    // An empty or unknown effort leaves the "medium" set above.
    if (effort == "low" || effort == "high" || effort == "none" || effort == "xhigh") profile.ReasoningEffort = effort;
    profile.Model = def->runtime.model;
    profile.SystemPromptOverride = def->runtime.system_prompt;
    if (def->runtime.max_turns > 0) profile.MaxTurns = static_cast<int>(def->runtime.max_turns);
    if (def->runtime.max_context_tokens > 0) profile.MaxContextTokens = static_cast<int>(def->runtime.max_context_tokens);
    // The callback is built from a pointer to the local def, which is declared before release
    // below and so is still there when the runtime is let go.
    profile.BeforeToolExec = orchBuildGuardrailsCallback(&*def);
  }

  auto built = host_.agentRuntime ? host_.agentRuntime(profile)
                                  : base::Result<orchAgentRuntime>(base::Fail("no runtime for agent steps"));
  if (!built || !built->runner) {
    base::Error cause = built ? base::Error("runtime has no runner") : built.error();
    out.err = base::Error::Wrapped(fmt::format("failed to create agent runtime: {}", cause.Message()), cause);
    // A runtime that came without a runner still has to be released here, since the guard below is
    // not yet in place.
    if (built && built->release) built->release();
    return out;
  }
  // The runtime goes on every way out; the runner's run has ended by then.
  struct Release {
    std::function<void()> fn;
    ~Release() {
      if (fn) fn();
    }
  } release{built->release};
  const std::shared_ptr<desktopRunner> runner = built->runner;

  if (def && !def->mcp_servers.empty()) {
    auto cfg = host_.userConfig ? host_.userConfig() : nullptr;
    if (!cfg) {
      cfg = config::NewConfig();
      (void)cfg->Load();
    }
    const config::MCPServerMap* user =
        cfg && cfg->Properties && cfg->Properties->MCP.Servers ? &*cfg->Properties->MCP.Servers : nullptr;
    config::MCPServerMap servers;
    for (const auto& ref : def->mcp_servers) {
      if (ref.name.empty()) continue;
      // Without a user configuration the iterator is only a placeholder; the test of user comes
      // first, so it is never compared.
      auto it = user ? user->find(ref.name) : decltype(user->end()){};
      if (!user || it == user->end()) {
        log("warn", fmt::format("[desktop] workflow {}: MCP server {} is not configured; left out",
                                base::GoQuote(wf.name), base::GoQuote(ref.name)));
        continue;
      }
      servers[ref.name] = it->second;
    }
    // Called even if none of the named servers was found, in which case the runner is given an
    // empty set.
    runner->SetMCPServers(servers);
  }

  // Started before any thread or timer exists, so a failure can simply return.
  if (auto started = runner->Start(prompt, {}, "auto"); !started) {
    out.err = base::Error::Wrapped(fmt::format("failed to start agent: {}", started.error().Message()),
                                   started.error());
    return out;
  }

  const int64_t limit = def && def->guardrails.max_duration_minutes > 0 ? def->guardrails.max_duration_minutes
                                                                         : kOrchDefaultMinutes;
  // What the collector, the timer and the cancellation share; held by all
  // three, so a late timer or cancellation callback finds it alive.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string answer;
    int64_t input_tokens = 0;
    int64_t output_tokens = 0;
    bool collected = false;
    std::optional<base::Error> collector_err;
    bool timed_out = false;
    bool cancelled = false;
  };
  auto shared = std::make_shared<Shared>();
  // Reads until the stream ends or fails. WaitForEvent runs without the lock, or the timer and the
  // cancellation could not report while the runner is quiet. A later answer replaces an earlier
  // one, while tokens add up: turns of 100 in, 20 out and 50 in, 10 out make 180.
  std::thread collector([shared, runner] {
    while (true) {
      auto ev = runner->WaitForEvent();
      std::lock_guard lock(shared->mu);
      if (!ev) {
        shared->collector_err = ev.error();
        break;
      }
      if (!ev->has_value()) break;
      const bridge::DesktopEvent& e = **ev;
      if (!e.FinalText.empty()) shared->answer = e.FinalText;
      if (e.TurnInputTokens > 0) shared->input_tokens += e.TurnInputTokens;
      if (e.TurnOutputTokens > 0) shared->output_tokens += e.TurnOutputTokens;
    }
    // The loop's own lock is gone after the break, so taking it again does not deadlock.
    std::lock_guard lock(shared->mu);
    shared->collected = true;
    shared->cv.notify_all();
  });
  auto timer = clockOrReal()->AfterFunc(std::chrono::minutes(limit), [shared] {
    std::lock_guard lock(shared->mu);
    shared->timed_out = true;
    shared->cv.notify_all();
  });
  auto on_cancel = ctx.AfterDone([shared] {
    std::lock_guard lock(shared->mu);
    shared->cancelled = true;
    shared->cv.notify_all();
  });

  bool stop_runner = false;
  {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->collected || shared->timed_out || shared->cancelled; });
    // Decided under the lock: if the collector finished at the same moment as the timer fired, the
    // step counts as finished.
    stop_runner = !shared->collected;
  }
  if (timer) timer->Stop();
  if (on_cancel) on_cancel->Stop();
  // Has to come before the join, because the collector leaves its loop only when the runner's
  // events end or fail.
  if (stop_runner) runner->Cancel();
  collector.join();

  // Needed even after the join, as a timer or cancellation callback may still be running and
  // writing its flag.
  std::lock_guard lock(shared->mu);
  // Filled in before the error checks, so a step that timed out or failed still reports the tokens
  // it used.
  out.tokens = shared->input_tokens + shared->output_tokens;
  out.summary = shared->answer;
  if (stop_runner) {
    // If both flags are set, the time limit is the one reported.
    if (shared->timed_out) {
      out.err = base::Error(fmt::format("agent timed out after {} minutes", limit));
    } else {
      out.err = base::Error("agent step cancelled: the application is stopping");
    }
    return out;
  }
  if (shared->collector_err) {
    out.err = base::Error::Wrapped(fmt::format("agent error: {}", shared->collector_err->Message()),
                                   *shared->collector_err);
    return out;
  }
  // An agent that gave no text still gets a summary, so a "not empty" condition after it is met.
  if (out.summary.empty()) {
    out.summary = fmt::format("Agent {} completed", base::GoQuote(label));
  } else if (out.summary.size() > kOrchSummaryLimit) {
    // Cut on a character boundary so the run file stays valid UTF-8.
    out.summary = std::string(base::TruncateUTF8(out.summary, kOrchSummaryLimit - 3)) + "...";
  }
  return out;
}

}  // namespace vorlan::desktop::app
