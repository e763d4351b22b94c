// Workflows: the store of agent definitions, workflow definitions, runs and
// the audit log (orch_store.cc, YAML files and JSON lines under
// <agent home>/orchestration, read anew by every call), the executor that
// walks a workflow's nodes (orch_executor.cc), the tool guard an agent's
// guardrails describe (orch_guard.cc), the cron scheduler (orch_cron.cc)
// and the audit query and dashboard (orch_dashboard.cc). The records and
// their codecs are in desktop/records/orch_records.h; the application's
// host and the workflow operations are desktop/app/orch_app.cc, the
// webhook route (a run only for a trigger whose "webhookSecret" equals the
// request's, compared in constant time) desktop/app/api_routes.cc.
//
// Orchestration is the front door; the application object keeps one and
// forwards its workflow operations to it. What the workflows need of the
// application (its log, a runtime for an agent step, the user's
// configuration) comes through OrchestrationHost.
//
// Threads: every public method may be called from any thread.
// - mu_ (reader-writer) serialises the workflow files: gets and lists hold
//   it shared for their whole scan, every write exclusively from before its
//   time stamp until after its audit line, so an audit line and its file
//   change never interleave with another writer's. No locked operation
//   calls another locked one, and no host callback runs under it except
//   agentReader (under the shared side, as the file read it replaces).
// - Each run is one task of runs: the task alone changes its run from then
//   on and rewrites the run's file at every step transition. An agent step
//   adds a collector thread that drains its runner and is joined before the
//   step returns.
// - The cron scheduler is one thread (StartCronScheduler), ended by
//   SignalCronStop and joined by JoinCronScheduler; cronMu_ guards its
//   handle and stop signal only (a leaf lock, never held while joining).
// - StopAndJoin (and the destructor) stops the scheduler, then cancels the
//   runs and joins them; a cancelled run stays "running" on disk, as after
//   a crash, until the next start-up's FailInterruptedRuns marks it
//   interrupted.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/bridge/runner.h"
#include "desktop/orchestration/orch_runs.h"
#include "desktop/records/orch_records.h"
#include "tools/effects.h"

namespace vorlan::config {
class Config;
}

namespace vorlan::desktop::app {

// The tool guard an agent's guardrails describe (orch_guard.cc): (tool
// name, arguments, what the tool declares it does) -> allowed, reason. A
// pure function of what it captured, safe to call from any thread; none
// without a definition.
using orchToolGuard =
    std::function<std::pair<bool, std::string>(const std::string&, const base::Json&, const tools::ToolEffects&)>;
orchToolGuard orchBuildGuardrailsCallback(const OrchAgentDefinition* def);
inline orchToolGuard orchBuildGuardrailsCallback(const OrchAgentDefinition& def) {
  return orchBuildGuardrailsCallback(&def);
}

// The audit log: <agent home>/orchestration/audit/audit.log.
std::string orchAuditLogPath();

// A new record id: 12 characters of [0-9a-z] from the random source; its
// error when that fails.
base::Result<std::string> orchNewID();
// The slug of a name: ASCII letters and digits lower-cased, other runs one
// "-"; "unnamed" when nothing is left.
std::string orchSlugify(std::string_view name);

// The run settings an agent step asks its runtime for.
struct orchAgentSettings {
  std::string Mode;
  std::string Model;
  std::string ReasoningEffort;
  std::string SystemPromptID;
  std::string SystemPromptOverride;
  int MaxTurns = 0;
  int MaxContextTokens = 0;
  orchToolGuard BeforeToolExec;  // none for a step without a definition
};

// An agent step's own runtime: its runner, and what lets the runtime go
// once the run has ended (may be empty).
struct orchAgentRuntime {
  std::shared_ptr<desktopRunner> runner;
  std::function<void()> release;
};

// What the workflows need of the application; each is called on the
// thread of the operation that needs it (a run's task, the scheduler, a
// caller of FailInterruptedRuns), never under mu_.
struct OrchestrationHost {
  // One line for the application's log ("warn", "error", else info);
  // dropped when unset.
  std::function<void(std::string_view level, const std::string& message)> log;
  // A runtime for an agent step, outside any table of the application and
  // sending no window events; a step fails without one.
  std::function<base::Result<orchAgentRuntime>(const orchAgentSettings&)> agentRuntime;
  // The user's configuration, loaded afresh (the configuration file's when
  // unset); an agent's MCP servers are taken from it.
  std::function<std::shared_ptr<config::Config>()> userConfig;
};

class Orchestration {
 public:
  explicit Orchestration(OrchestrationHost host);
  ~Orchestration() { StopAndJoin(); }
  Orchestration(const Orchestration&) = delete;
  Orchestration& operator=(const Orchestration&) = delete;

  // ---- The store (orch_store.cc); ids are trimmed, and one that is not a
  // single file name ("/" or "\", NUL, only dots) is refused before any
  // file is touched ----
  base::Result<void> EnsureDirectories();
  base::Result<std::vector<OrchAgentIndexEntry>> ListAgents();
  // "agent %q not found: %w"; asks agentReader when it is set.
  base::Result<OrchAgentDefinition> GetAgent(const std::string& id);
  base::Result<OrchAgentDefinition> SaveAgent(OrchAgentDefinition def);
  base::Result<void> DeleteAgent(const std::string& id);
  base::Result<std::vector<OrchWorkflowIndexEntry>> ListWorkflows();
  base::Result<OrchWorkflowDefinition> GetWorkflow(const std::string& id);
  base::Result<OrchWorkflowDefinition> SaveWorkflow(OrchWorkflowDefinition def);
  base::Result<void> DeleteWorkflow(const std::string& id);
  base::Result<std::vector<OrchRunRecord>> ListRuns(const std::string& workflow_id);
  base::Result<OrchRunRecord> GetRun(const std::string& id);
  base::Result<OrchRunRecord> CreateRun(OrchRunRecord run);
  base::Result<OrchRunRecord> UpdateRun(OrchRunRecord run);
  // The run's file rewritten, with no audit line (the executor's steps).
  base::Result<void> UpdateRunOnDisk(const OrchRunRecord& run);
  base::Result<void> AppendAuditEntry(OrchAuditEntry entry);
  // At start-up: runs a stopped process left "running" become "failed".
  void FailInterruptedRuns();

  // ---- The executor (orch_executor.cc). trigger_kind is "manual", "cron"
  // or "webhook"; the run goes on on a task of runs ----
  base::Result<OrchRunRecord> ExecuteWorkflow(const std::string& workflow_id,
                                              const std::string& trigger_kind = "manual");

  // ---- The audit query and the dashboard (orch_dashboard.cc): no lock of
  // their own; the dashboard never fails (what cannot be read counts as
  // nothing) ----
  base::Result<std::vector<OrchAuditEntry>> QueryAuditLog(const std::string& event_filter, int limit);
  OrchDashboardStats GetDashboardStats();

  // ---- The cron scheduler (orch_cron.cc): its task checks at once and
  // then at the start of every minute on clock until its stop signal
  // closes; a check starts each matching trigger's run on a task of runs ----
  void StartCronScheduler();
  // Closes the running scheduler's stop signal; false when none was started.
  bool SignalCronStop();
  // Waits for the scheduler's task once its signal is closed.
  void JoinCronScheduler();
  // Whether a scheduler task was started and not joined yet.
  bool CronTaskHeld();
  // One check of the scheduler: the runs of the triggers matching minute
  // that started does not hold for that minute yet.
  void CheckCronTriggers(base::TimePoint minute, orchCronStarts& started);

  // Ends the scheduler and the runs; from then on no run starts. Safe to
  // call more than once.
  void StopAndJoin();

  // ---- Seams, set before the first call: the clock of stamps, time
  // limits and the schedule (the real one when unset), and a reader of
  // agent definitions that replaces the store's file (called under mu_
  // held for reading) ----
  std::shared_ptr<base::Clock> clock;
  std::function<base::Result<OrchAgentDefinition>(const std::string& id)> agentReader;

  // The tasks of the runs.
  orchRunGroup runs;

 private:
  // The current time as the store writes it (UTC RFC 3339, whole seconds).
  std::string stamp();
  std::shared_ptr<base::Clock> clockOrReal() const;
  void log(std::string_view level, const std::string& message) const;
  // The scheduler task's body.
  void RunCronScheduler(const std::shared_ptr<base::Channel<bool>>& stop);
  base::Result<void> appendAuditEntryLocked(OrchAuditEntry entry);  // caller holds mu_ exclusively
  void runWorkflow(const base::Context& ctx, OrchRunRecord run, const OrchWorkflowDefinition& wf,
                   const std::vector<std::string>& order);
  orchStepResult executeAgentNode(const base::Context& ctx, const OrchWorkflowNode& node,
                                  const OrchWorkflowDefinition& wf);

  const OrchestrationHost host_;
  std::shared_mutex mu_;
  std::mutex cronMu_;
  std::shared_ptr<base::Channel<bool>> cronStop_;  // guarded by cronMu_
  std::thread cronTask_;                           // guarded by cronMu_
};

}  // namespace vorlan::desktop::app
