// The sub-agent manager: runs child agents for one parent. Each sub-agent
// gets a record, a runner from the factory, a run task with retries, an
// inactivity watchdog (a 30 s tick on the run's clock), a wall-clock deadline
// and, after either ends the run, a 30 s grace before the run is completed
// by force. A completion is reported to a waiting caller (the done signal),
// as a "subagent_completed" event, as a nudge for background runs and as a
// notification on a queue of 16 (dropped when full).
//
// Time comes from the clock of the context a run is started with, so a test
// drives backoff waits, ticks, deadlines and the grace with a FakeClock.
//
// Threads: every member may be called from any thread. One reader-writer lock
// guards the map and every record; it is never held while calling the
// factory, a runner's run, the event callback, the peer provider or the
// completion hook. Kill, kill-all and cleanup hold it exclusively for their
// whole work, the run's cancel and the runner's Close included, so a
// runner's Close must not call back into the same manager (the runners they
// drop are released after the lock). A run's generation number keeps a late
// return of an older run from touching a newer one. Run tasks, grace tasks
// and completion hooks run on threads the manager owns; the watchdog ticks
// run on the clock's timer thread. The destructor cancels every run and
// waits for those threads.
//
// Where things are: the records and the runner contract with its optional
// capabilities (records.h), the private record types (manager_state.h), the
// control operations (control.cc: queries that re-engage a completed worker
// or forward a nudge to a running one, reads, kills, cleanup, summaries),
// the escalation tool (escalate.cc), the context preamble (preamble.cc), the
// model's tools (subagent_tool.h, with start_subagent_guide.md compiled in),
// and the tests' scripted runners and manager (fake_runner.h, test_bench.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "tools/subagent/records.h"

namespace vorlan::tools::subagent {

// The forms of ReadSubagent; 1 is not one of them.
inline constexpr int64_t kReadFull = 0;
inline constexpr int64_t kReadLastN = 2;
inline constexpr int64_t kReadStatus = 3;
inline constexpr int64_t kReadCompletion = 4;

// A read: the named fields, or the completion payload.
using ReadResult = std::variant<base::Json, SubagentCompletionPayload>;

struct ActiveSubagentSummary {
  std::string AgentID;
  std::string ShortLabel;
  std::string Task;
  std::string Type;
};

struct SubplannerScope {
  std::string ShortLabel;
  std::string Task;
  std::string Output;
  std::vector<std::string> FilesEdited;
};

class SubagentManager : public std::enable_shared_from_this<SubagentManager> {
 public:
  static constexpr base::Duration kDefaultWallClockTimeout = std::chrono::minutes(30);
  static constexpr size_t kNotificationCapacity = 16;

  static std::shared_ptr<SubagentManager> NewManager(std::string orchestrator_root, AgentFactory factory);
  ~SubagentManager();
  SubagentManager(const SubagentManager&) = delete;
  SubagentManager& operator=(const SubagentManager&) = delete;

  void SetWallClockTimeout(base::Duration timeout);  // <= 0: no deadline
  void SetResilientMode(bool on);
  void SetEventCallback(std::function<void(const SubagentEvent&)> callback);
  void SetPeerContextProvider(PeerContextProvider provider);
  void SetOrchestratorImages(std::vector<ImageContent> images);
  // Called on a task of its own after every completion.
  void SetOnChildComplete(std::function<void(const std::string&, const SubagentCompletionPayload&)> fn);
  std::shared_ptr<base::Channel<CompletionNotification>> CompletionNotifyCh() const { return notify_; }
  const std::string& OrchestratorRoot() const { return root_; }

  struct StartResult {
    std::string AgentID;
    // Foreground starts only, and only when the run left one.
    std::optional<SubagentCompletionPayload> Payload;
  };
  // Background: returns at once. Foreground: waits for the run's done signal
  // (not for ctx; cancelling ctx ends the run, which ends the wait).
  StartResult StartSubagent(const base::Context& ctx, const std::string& task, const std::string& type,
                            bool run_in_background, bool read_only, const std::vector<int64_t>& image_indices,
                            const std::string& parent_tool_call_id, const std::string& short_label);
  // A follow-up task for a finished "general", "subplanner" or "browser"
  // sub-agent; waited for.
  base::Result<std::optional<SubagentCompletionPayload>> ContinueSubagent(const base::Context& ctx,
                                                                          const std::string& id,
                                                                          const std::string& task);
  void UpdateSubagentCurrentTool(const std::string& id, const std::string& tool, const std::string& arg);
  void AddEscalation(const std::string& id, const std::string& message, const std::string& severity);

  // The tasks of the other running or pending sub-agents, each cut to 80.
  std::vector<std::string> OtherSubagentTasks(const std::string& exclude_id) const;

  // ---- control (control.cc) ----

  // Re-engages a completed worker or subplanner with message as a follow-up
  // (waited for; the answer is its output), or forwards message as a nudge
  // to a running one that takes nudges (not waited for).
  base::Result<std::string> QuerySubagent(const base::Context& ctx, const std::string& id,
                                          const std::string& message);
  // kReadFull, kReadLastN (count <= 0: 10), kReadStatus or kReadCompletion;
  // any other mode is refused. A map of the record's fields, or the
  // completion payload itself.
  base::Result<ReadResult> ReadSubagent(const std::string& id, int64_t mode, int64_t count) const;
  // Cancel, close (errors ignored), "killed", done signal raised; no event.
  // Kill keeps the closed runner on the record, kill-all drops it.
  base::Result<void> KillSubagent(const std::string& id);
  void KillAllSubagents();
  // Removes the records completed more than max_age ago, closing their
  // runners; records without a completion time stay.
  void CleanupCompletedSubagents(base::Duration max_age);
  // Takes the texts announcing finished background sub-agents, oldest first.
  std::vector<std::string> DrainCompletedNudges();

  // ---- summaries (control.cc); copies taken under the shared lock ----

  std::optional<SubagentInstance> GetSubagent(const std::string& id) const;
  std::vector<SubagentInstance> GetAllSubagents() const;  // in no fixed order
  int64_t ActiveSubagentCount() const;                    // "running" or "pending"
  std::vector<ActiveSubagentSummary> ActiveSubagents() const;
  // The distinct paths edited by "completed" and "failed" sub-agents, in
  // byte order.
  std::vector<std::string> AggregateEditedFiles() const;
  bool HasSpawnedWorkers() const;  // any "general" record, whatever its status
  // "3 worker(s) spawned (2 completed, 1 running), 5 file(s) edited total";
  // empty without workers.
  std::string WorkerSummary() const;
  // Completed subplanners that edited files.
  std::vector<SubplannerScope> CompletedSubplannerScopes() const;
  // The latest-started record of type that still has a runner and is not
  // killed.
  std::optional<std::string> FindLatestReusableSubagent(std::string_view type) const;
  // Stored and handed back only; absent until set.
  void SetExternalAllowlist(std::vector<std::string> paths);
  std::optional<std::vector<std::string>> GetExternalAllowlist() const;

 private:
  struct DoneSignal;
  struct Record;
  struct Run;
  class TaskGroup {
   public:
    void Go(std::function<void()> fn);
    void Wait();

   private:
    struct Task {
      std::thread thread;
      std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mu_;
    std::list<Task> tasks_;
  };

  SubagentManager(std::string root, AgentFactory factory);

  std::shared_ptr<Run> newRun(const base::Context& parent, const std::shared_ptr<Record>& rec);
  void startWatchdogs(const std::shared_ptr<Run>& run);
  void armInactivityTick(const std::shared_ptr<Run>& run);
  void inactivityTick(const std::shared_ptr<Run>& run);
  void startGrace(const std::shared_ptr<Run>& run, const std::string& err);
  void runTask(const std::shared_ptr<Run>& run, std::vector<ImageContent> images, bool follow_up);
  void runSubagent(const std::shared_ptr<Run>& run, const std::vector<ImageContent>& images, bool follow_up);
  void collectFigures(const std::shared_ptr<Run>& run, const RunnerPtr& runner, bool follow_up,
                      int64_t remembered_calls);
  bool completeSubagent(const std::shared_ptr<Run>& run, bool success, const std::string& output,
                        const std::string& err);
  void emitEvent(const SubagentEvent& event);

  const std::string root_;
  const AgentFactory factory_;
  const std::shared_ptr<base::Channel<CompletionNotification>> notify_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Record>> agents_;  // guarded by mu_, with every record's fields
  std::vector<ImageContent> orchestratorImages_;           // guarded by mu_
  std::vector<std::string> completedNudges_;               // guarded by mu_
  std::optional<std::vector<std::string>> externalAllowlist_;  // guarded by mu_
  base::Duration wallClockTimeout_ = kDefaultWallClockTimeout;
  bool resilientMode_ = false;
  std::function<void(const SubagentEvent&)> onEvent_;
  PeerContextProvider peerProvider_;
  std::function<void(const std::string&, const SubagentCompletionPayload&)> onChildComplete_;
  bool closing_ = false;

  TaskGroup tasks_;
};

// The conversation as prompt lines ("User: ...", "Assistant: ..."), the
// last limit messages when limit > 0.
std::string FormatConversationForPrompt(const std::vector<ConversationMessage>& messages, int limit);
// Rate limits, overloads, 5xx and dropped connections, any case; a status
// code only as a number of its own.
bool IsTransientError(std::string_view error_text);
// "read_file" → "Read File".
std::string SnakeToTitleCase(std::string_view name);

}  // namespace vorlan::tools::subagent
