// AgentRunner: one in-process agent driven on behalf of one desktop thread.
//
// Start launches a run of the agent's turn loop on a task of its own and
// subscribes to the agent's bus for the run's duration; the events the
// window sees go into the run's eventQueue, and WaitForEvent hands them out
// one at a time: deltas paced at least 14 ms apart on the runner's clock,
// every event stamped with the next sequence number, the delivery time (on
// that clock) and the thread's ids. Around the run the runner keeps the agent's
// confirmations, inference mode, sub-agent tools and plan mode in step with
// the thread's Mode.
//
// Threads: every member is safe from any thread; WaitForEvent has one
// caller at a time (the thread's run event loop). mu_ guards every field; the
// agent's mode setters are called under it, while plan-mode entry and exit,
// the subscription, the run and every queue wait happen with it released.
// The run task is a thread owned by the runner: the destructor cancels the
// run and joins it. The run ends only once a new conversation's title has
// come (the titles' WaitSessionTitle, on the run's context), so the title's event
// is one of the run's and its last save carries it.
//
// Prompts sent during a run are queued as the user's messages by id
// ("queued_nudges_changed"); at any end of the run the ones never taken in
// are given back ("queued_nudges_returned"). Multi-model planning beside a
// plan-mode run is agent_runner_multiplan.cc: one task of its own, its
// callbacks on the plan agents' tasks pushing into the launching run's
// queue, the integration calling the agent with no runner lock held.
//
// Beside it in this package: the run mode (mode.h), the desktop's stream
// event (stream_event.h), which bus events a local run shows (bus_events.h),
// the run's queue (event_queue.h), and desktopRunner, the contract every
// thread runtime's runner offers (runner.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/events/event_bus.h"
#include "agent/nudges.h"
#include "agent/toolset/tool_inventory.h"
#include "desktop/bridge/runner.h"
#include "agent/window/window_save_payload.h"
#include "mcp/mcp.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/bridge/event_queue.h"
#include "desktop/bridge/mode.h"
#include "desktop/bridge/desktop_event.h"
#include "multiplan/multiplan.h"

namespace vorlan::desktop::bridge {

// A model chosen for one slot of multi-model planning.
using MultiPlanModel = multiplan::ModelInfo;

// Multi-model planning has one override per slot of its model table.
inline constexpr int kMultiPlanSlots = 3;

// What multi-model planning is built from; tests give their own.
struct MultiPlanSeam {
  // The comparison table; none: the multiplan package's.
  std::optional<std::vector<multiplan::ModelInfo>> table;
  // Makes a comparison's manager; none: multiplan::New.
  std::function<multiplan::ManagerPtr(multiplan::AgentCreatorPtr creator, std::vector<multiplan::ModelInfo> models,
                                      multiplan::ProgressCallback callback, base::FileSystemPtr fs,
                                      std::shared_ptr<context::AppContext> app, std::string root)>
      newManager;
};

class AgentRunner : public app::desktopRunner {
 public:
  // agent may be null: every operation then gives its "without an agent"
  // answer. clock paces and stamps the events (null: the real clock).
  explicit AgentRunner(agent::AgentPtr agent, std::shared_ptr<base::Clock> clock = base::RealClock());
  ~AgentRunner() override;
  AgentRunner(const AgentRunner&) = delete;
  AgentRunner& operator=(const AgentRunner&) = delete;

  // Fails with "agent is already running" or "agent is not configured";
  // does not wait for the run.
  base::Result<void> Start(const std::string& prompt, const std::vector<std::string>& images,
                           const Mode& mode) override;
  // The next event of the current run; none at the run's end (with the
  // run's failure, if any) and, at once, before the first Start.
  base::Result<std::optional<DesktopEvent>> WaitForEvent() override;
  void Cancel() override;
  bool IsRunning() override;
  base::TimePoint StartTime() const;

  void SetMode(const Mode& mode) override;
  Mode GetMode() const;
  void SetSystemPromptID(const std::string& id) override;
  void SetWorkspaceID(const std::string& id) override;
  // Another id restarts the sequence numbers.
  void SetThreadID(const std::string& id) override;
  // Refused while running; restarts the sequence numbers.
  base::Result<void> ResetSession(const std::string& sessionID, const std::string& root) override;

  // Multi-model planning beside plan-mode runs: when it is on, Start in
  // "plan" mode with at least two comparison models launches one plan agent
  // per model under the run's context; their progress goes into the run's
  // queue, and when all have ended their plans reach the agent (a plan
  // rejection carrying them while it waits at its plan gate, else a nudge
  // while the run goes on). A comparison may outlive its run; the
  // destructor cancels and joins it.
  void SetMultiPlanEnabled(bool on) override;
  bool GetMultiPlanEnabled() override;
  // Slot index 0..2 (others are ignored); none clears the slot.
  void SetMultiPlanModelOverride(int index, std::optional<MultiPlanModel> model);
  std::array<std::optional<MultiPlanModel>, kMultiPlanSlots> MultiPlanModelOverrides() const;
  // The comparison models for the agent's current model and the overrides.
  std::vector<multiplan::ModelInfo> resolveMultiPlanModels();
  // Call before the first Start.
  void SetMultiPlanSeam(MultiPlanSeam seam);
  // The comparison under way; none outside one.
  multiplan::ManagerPtr MultiPlanManager() const;

  // Trimmed, "developer" when empty; the agent keeps its normal form.
  void SetExperienceMode(const std::string& mode) override;
  // The agent's flag (re-syncing its planning tools); false without one.
  void SetAutoAcceptPlans(bool on) override;
  bool GetAutoAcceptPlans() override;
  void SetSessionTitle(const std::string& title) override;

  // Restores payload (none: nothing) into the agent; a payload naming a
  // system prompt makes it the runner's and restarts the sequence numbers.
  void LoadConversation(const agent::WindowSavePayload* payload) override;
  // The agent's window-save snapshot; none without an agent.
  std::optional<agent::WindowSavePayload> SnapshotConversation() override;

  // Pass-through to the agent; without one each gives the answer noted.
  void SetModel(const std::string& model) override;
  void SetShell(const std::string& shell) override;
  void SetNativeToolSearchEnabled(bool on) override;
  void SetReasoningEffort(const std::string& effort) override;  // on the app context, when there is one
  std::string ReasoningEffort() const;                 // "low"
  std::vector<agent::ToolInventoryEntry> ToolInventory() override;  // empty
  void ClearConversation();
  bool PopLastAssistantTurn() override;     // false
  bool PopLastTurn() override;              // false
  std::string SessionID() const;   // ""
  // The four counts are always zero; without an agent, no error.
  base::Result<app::CompactionCounts> ForceCompaction(const base::Context& ctx) override;
  base::Result<void> ReloadMCPServers(const base::Context& ctx) override;  // no error
  std::shared_ptr<lsp::Manager> LSPManager() override;               // none
  base::Result<void> RestartLSP(const base::Context& ctx) override;        // no error
  base::Result<std::string> CreatePlanFile(const base::Context& ctx, const std::string& name);  // ""
  std::string GetPlanFilesContext() const;                        // ""
  void SetCurrentPlanFile(const std::string& path);
  std::string GetCurrentPlanFile() const;                         // ""
  // A prompt sent while a run goes joins the agent's queue of the user's
  // messages under a new id ("nudge_" and a UUID), taken in one at a turn's
  // end as the user's own message. While a run goes, this and every
  // replacement of the queue put "queued_nudges_changed" with the whole
  // queue into the run's events; at the run's end, whatever the reason, the
  // messages never taken in are taken off the queue and handed out as
  // "queued_nudges_returned" before the end.
  void QueueNudge(const std::string& message, const std::vector<std::string>& images) override;
  void SetQueuedUserNudges(const std::vector<agent::QueuedNudge>& list) override;
  void SendPlanModeConfirmation(bool yes) override;
  void SendPlanAcceptance(bool accepted, const std::string& feedback, bool clearWindow) override;
  void SendSecretResponse(const std::string& toolCallID, const std::map<std::string, std::string>& secrets,
                          bool cancelled) override;

  // The user's answers, each naming the tool call it answers (the
  // "tool_call_id" of the event that asked), passed to the agent unchanged so
  // that a late or misdirected answer releases no other call. Without an
  // agent, nothing.
  void SendConfirmation(bool yes, const std::string& toolCallID) override;
  void SendExternalAccessConfirmation(bool confirmed, bool allowForSession, const std::vector<std::string>& paths,
                                      const std::string& toolCallID) override;
  void SendQuestionnaireResponse(const std::vector<agent::QuestionnaireResult>& results,
                                 const std::string& toolCallID) override;

  // The window's terminal panel. Without an agent: an empty id, no error and
  // zeros; without a shell the agent answers "terminal tool not initialized".
  base::Result<std::string> StartInteractiveTerminal() override;
  base::Result<void> WriteToTerminal(const std::string& id, std::string_view bytes) override;
  base::Result<app::TerminalRead> ReadFromTerminal(const std::string& id) override;
  base::Result<void> ResizeTerminal(const std::string& id, int cols, int rows) override;

  // A copy of servers becomes the agent configuration's MCP server map.
  void SetMCPServers(const config::MCPServerMap& servers) override;
  // The agent's MCP tool's status; empty without that tool.
  std::vector<mcp::ServerStatus> MCPStatus() override;
  // The agent's side call; empty and no error without an agent.
  base::Result<std::string> GenerateToolBlockSummary(const base::Context& ctx, const std::string& a,
                                                     const std::string& b) override;

 private:
  void launchMultiPlan(const base::Context& ctx, const std::string& prompt, const std::vector<std::string>& images,
                       const std::shared_ptr<eventQueue>& queue);
  void handleMultiPlanComplete(const multiplan::ManagerPtr& manager, const std::shared_ptr<eventQueue>& queue);
  void runTask(base::Context ctx, std::string prompt, std::vector<std::string> images,
               std::shared_ptr<eventQueue> queue, std::function<void()> unsubscribe);

  const agent::AgentPtr agent_;
  const std::shared_ptr<base::Clock> clock_;
  mutable std::mutex mu_;
  Mode mode_;                               // guarded by mu_
  std::string workspaceID_;                 // guarded by mu_
  std::string threadID_;                    // guarded by mu_
  std::string systemPromptID_;              // guarded by mu_
  std::string experienceMode_;              // guarded by mu_
  std::shared_ptr<eventQueue> eventQueue_;  // guarded by mu_; none before the first Start
  base::CancelFunc cancel_;                 // guarded by mu_
  base::TimePoint startTime_{};             // guarded by mu_
  bool running_ = false;                    // guarded by mu_
  bool finished_ = false;                   // guarded by mu_
  uint64_t eventSeq_ = 0;                   // guarded by mu_
  std::optional<base::TimePoint> lastDeltaEmitAt_;  // guarded by mu_; on clock_
  bool multiPlanEnabled_ = false;           // guarded by mu_
  std::array<std::optional<MultiPlanModel>, kMultiPlanSlots> multiPlanModelOverrides_;  // guarded by mu_
  MultiPlanSeam multiPlanSeam_;              // guarded by mu_
  multiplan::ManagerPtr multiPlanManager_;   // guarded by mu_
  // One task per comparison, with its manager; joined at destruction.
  std::vector<std::pair<std::thread, multiplan::ManagerPtr>> multiPlanTasks_;  // guarded by mu_
  std::thread runThread_;                   // guarded by mu_; joined before the next and at destruction
};

}  // namespace vorlan::desktop::bridge
