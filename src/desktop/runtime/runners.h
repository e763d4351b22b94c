// The two implementations of the desktopRunner contract (runner.h):
// localDesktopRunner, a thin wrapper that forwards every operation to the
// in-process AgentRunner, and remoteDesktopRunner, which drives a run in a
// cloud environment through the remote-runtime client (the RemoteRunner
// interface below), stamps every event with the thread's ids and its own
// sequence number, and answers the operations a remote run has no use for
// with fixed values.
//
// Threads: both are safe from any thread. The local wrapper has no state.
// The remote wrapper's sequence number is only touched atomically, and idMu_
// guards the workspace and thread ids, so WaitForEvent (the thread's event
// loop) and SetThreadID / ResetSession (a local API task) may run at once.
// No lock of the wrapper is held while the client is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/bridge/runner.h"

namespace vorlan::desktop::bridge {
class AgentRunner;
}
namespace vorlan::remote {
class eventQueue;
}

namespace vorlan::desktop::app {

// The failures the remote wrapper makes itself.
inline constexpr const char* kRemoteToolBlockSummaryUnavailable = "tool block summary unavailable for remote runtime";
inline constexpr const char* kRemoteLSPRestartUnavailable = "lsp restart unavailable for remote runtime";

// The mode as a remote runtime spells it: "manual" is "chat"; "auto",
// "plan" and "swarm" stay; anything else is empty.
std::string remoteWireMode(const std::string& mode);

// The remote-runtime client as the desktop uses it. The primitives are the
// client's own; the setters have bodies that follow the client's rule
// (stored for the next start and, while connected, sent at once), written
// over the primitives, so a client only overrides them when it keeps the
// settings elsewhere.
class RemoteRunner {
 public:
  virtual ~RemoteRunner() = default;

  // What running a start's deferred result reports: the run started, or it
  // finished at once (not signed in, no connection, the request failed), in
  // which case the new queue has already ended with err.
  struct StartOutcome {
    bool started = false;
    std::optional<base::Error> err;
  };
  using DeferredStart = std::function<StartOutcome()>;

  // Marks the run running, makes a new event queue, records the start time
  // and the mode; the returned action connects and sends "environment.start"
  // or "environment.send".
  virtual DeferredStart startWithOptions(const std::string& prompt, const std::vector<std::string>& images,
                                         const std::string& mode, bool answerNow) = 0;
  // One JSON-RPC request, connecting first when needed; no answer awaited.
  virtual base::Result<void> sendRequest(const std::string& method, const base::OrderedJson& params) = 0;
  virtual bool Connected() = 0;
  // The current run's queue; none before the first start.
  virtual std::shared_ptr<remote::eventQueue> currentQueue() = 0;
  virtual base::TimePoint StartTime() = 0;
  virtual bool IsRunning() = 0;

  virtual void SetMode(const std::string& mode);
  virtual void SetModel(const std::string& model);
  virtual void SetReasoningEffort(const std::string& effort);
  virtual void SetSystemPromptID(const std::string& id);
  std::string storedMode();
  std::string storedModel();
  std::string storedReasoningEffort();
  std::string storedSystemPromptID();

  virtual void SetQueuedUserNudges(const std::vector<agent::QueuedNudge>& nudges) = 0;
  // The answers of one question call; the id names the call (empty: the
  // oldest open one).
  virtual void SendQuestionnaireResponse(const std::vector<agent::QuestionnaireResult>& results,
                                         const std::string& tool_call_id) = 0;
  virtual base::Result<CompactionCounts> ForceCompaction(const base::Context& ctx) = 0;
  virtual base::Result<std::string> StartInteractiveTerminal() = 0;
  virtual base::Result<void> WriteToTerminal(const std::string& id, std::string_view bytes) = 0;
  virtual base::Result<TerminalRead> ReadFromTerminal(const std::string& id) = 0;
  virtual base::Result<void> ResizeTerminal(const std::string& id, int cols, int rows) = 0;

 private:
  std::mutex settingsMu_;
  std::string mode_ = "manual";   // guarded by settingsMu_
  std::string model_;             // guarded by settingsMu_
  std::string reasoningEffort_;   // guarded by settingsMu_
  std::string systemPromptID_;    // guarded by settingsMu_
};

class localDesktopRunner : public desktopRunner {
 public:
  explicit localDesktopRunner(std::shared_ptr<bridge::AgentRunner> inner);
  const std::shared_ptr<bridge::AgentRunner>& Inner() const { return inner; }

  void Cancel() override;
  base::Result<CompactionCounts> ForceCompaction(const base::Context& ctx) override;
  base::Result<std::string> GenerateToolBlockSummary(const base::Context& ctx, const std::string& a,
                                                     const std::string& b) override;
  bool GetAutoAcceptPlans() override;
  bool GetMultiPlanEnabled() override;
  bool IsRunning() override;
  std::shared_ptr<lsp::Manager> LSPManager() override;
  void LoadConversation(const agent::WindowSavePayload* payload) override;
  std::vector<mcp::ServerStatus> MCPStatus() override;
  bool PopLastAssistantTurn() override;
  bool PopLastTurn() override;
  void QueueNudge(const std::string& message, const std::vector<std::string>& images) override;
  base::Result<TerminalRead> ReadFromTerminal(const std::string& id) override;
  base::Result<void> ReloadMCPServers(const base::Context& ctx) override;
  base::Result<void> ResetSession(const std::string& session_id, const std::string& root) override;
  base::Result<void> ResizeTerminal(const std::string& id, int cols, int rows) override;
  base::Result<void> RestartLSP(const base::Context& ctx) override;
  void SendConfirmation(bool accepted, const std::string& tool_call_id) override;
  void SendExternalAccessConfirmation(bool accepted, bool allow_for_session, const std::vector<std::string>& paths,
                                      const std::string& tool_call_id) override;
  void SendPlanAcceptance(bool accepted, const std::string& feedback, bool clear_window) override;
  void SendPlanModeConfirmation(bool accepted) override;
  void SendQuestionnaireResponse(const std::vector<agent::QuestionnaireResult>& results,
                                 const std::string& tool_call_id) override;
  void SendSecretResponse(const std::string& id, const std::map<std::string, std::string>& secrets,
                          bool cancelled) override;
  void SetAutoAcceptPlans(bool on) override;
  void SetExperienceMode(const std::string& mode) override;
  void SetMCPServers(const config::MCPServerMap& servers) override;
  void SetMode(const bridge::Mode& mode) override;
  void SetModel(const std::string& model) override;
  void SetMultiPlanEnabled(bool on) override;
  void SetNativeToolSearchEnabled(bool on) override;
  void SetQueuedUserNudges(const std::vector<agent::QueuedNudge>& nudges) override;
  void SetReasoningEffort(const std::string& effort) override;
  void SetSessionTitle(const std::string& title) override;
  void SetShell(const std::string& shell) override;
  void SetSystemPromptID(const std::string& id) override;
  void SetThreadID(const std::string& id) override;
  void SetWorkspaceID(const std::string& id) override;
  std::optional<agent::WindowSavePayload> SnapshotConversation() override;
  base::Result<void> Start(const std::string& prompt, const std::vector<std::string>& images,
                           const bridge::Mode& mode) override;
  base::Result<std::string> StartInteractiveTerminal() override;
  std::vector<agent::ToolInventoryEntry> ToolInventory() override;
  base::Result<std::optional<bridge::DesktopEvent>> WaitForEvent() override;
  base::Result<void> WriteToTerminal(const std::string& id, std::string_view bytes) override;

 private:
  const std::shared_ptr<bridge::AgentRunner> inner;  // always present
};

class remoteDesktopRunner : public desktopRunner {
 public:
  remoteDesktopRunner(std::shared_ptr<RemoteRunner> inner, std::string workspace_id, std::string thread_id);

  void Cancel() override;
  base::Result<CompactionCounts> ForceCompaction(const base::Context& ctx) override;
  base::Result<std::string> GenerateToolBlockSummary(const base::Context& ctx, const std::string& a,
                                                     const std::string& b) override;
  bool GetAutoAcceptPlans() override { return false; }
  bool GetMultiPlanEnabled() override { return false; }
  bool IsRunning() override;
  std::shared_ptr<lsp::Manager> LSPManager() override { return nullptr; }
  void LoadConversation(const agent::WindowSavePayload*) override {}
  std::vector<mcp::ServerStatus> MCPStatus() override;
  bool PopLastAssistantTurn() override { return false; }
  bool PopLastTurn() override { return false; }
  void QueueNudge(const std::string& message, const std::vector<std::string>& images) override;
  base::Result<TerminalRead> ReadFromTerminal(const std::string& id) override;
  base::Result<void> ReloadMCPServers(const base::Context&) override { return base::Ok(); }
  // Takes the session id as the thread id; the root is not used remotely.
  base::Result<void> ResetSession(const std::string& session_id, const std::string& root) override;
  base::Result<void> ResizeTerminal(const std::string& id, int cols, int rows) override;
  base::Result<void> RestartLSP(const base::Context& ctx) override;
  void SendConfirmation(bool accepted, const std::string& tool_call_id) override;
  void SendExternalAccessConfirmation(bool accepted, bool allow_for_session, const std::vector<std::string>& paths,
                                      const std::string& tool_call_id) override;
  void SendPlanAcceptance(bool accepted, const std::string& feedback, bool clear_window) override;
  void SendPlanModeConfirmation(bool accepted) override;
  void SendQuestionnaireResponse(const std::vector<agent::QuestionnaireResult>& results,
                                 const std::string& tool_call_id) override;
  void SendSecretResponse(const std::string& id, const std::map<std::string, std::string>& secrets,
                          bool cancelled) override;
  void SetAutoAcceptPlans(bool) override {}
  void SetExperienceMode(const std::string&) override {}
  void SetMCPServers(const config::MCPServerMap&) override {}
  void SetMode(const bridge::Mode& mode) override;
  void SetModel(const std::string& model) override;
  void SetMultiPlanEnabled(bool) override {}
  void SetNativeToolSearchEnabled(bool) override {}
  void SetQueuedUserNudges(const std::vector<agent::QueuedNudge>& nudges) override;
  void SetReasoningEffort(const std::string& effort) override;
  void SetSessionTitle(const std::string&) override {}
  void SetShell(const std::string&) override {}
  void SetSystemPromptID(const std::string& id) override;
  // A trimmed id other than the stored one restarts the sequence numbers.
  void SetThreadID(const std::string& id) override;
  void SetWorkspaceID(const std::string& id) override;
  std::optional<agent::WindowSavePayload> SnapshotConversation() override;
  // Runs the client's deferred start at once: its failure is returned.
  base::Result<void> Start(const std::string& prompt, const std::vector<std::string>& images,
                           const bridge::Mode& mode) override;
  base::Result<std::string> StartInteractiveTerminal() override;
  std::vector<agent::ToolInventoryEntry> ToolInventory() override;
  // The next event of the current queue, stamped and numbered; not paced.
  base::Result<std::optional<bridge::DesktopEvent>> WaitForEvent() override;
  base::Result<void> WriteToTerminal(const std::string& id, std::string_view bytes) override;

  // The wall clock for the events' stamps (Unix milliseconds).
  std::function<int64_t()> nowMillis;

 private:
  void send(const std::string& method, const base::OrderedJson& params);

  const std::shared_ptr<RemoteRunner> inner;
  std::mutex idMu_;
  std::string workspaceID;  // guarded by idMu_
  std::string threadID;     // guarded by idMu_
  std::atomic<uint64_t> eventSeq{0};
};

}  // namespace vorlan::desktop::app
