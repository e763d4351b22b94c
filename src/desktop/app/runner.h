// desktopRunner: what every thread runtime's runner offers, whether the run
// happens in this process or in a cloud environment. The local and remote
// implementations come with the runner bridge; until then the records the
// engine and the remote runtime hand over (stream events, conversation
// snapshots, questionnaire results, queued nudges, MCP status and tool
// inventory rows) travel as JSON values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/app/records.h"
#include "desktop/bridge/mode.h"

namespace vorlan::desktop::app {

// The language-server manager a local runner exposes; opaque here.
class LSPManager;

struct CompactionCounts {
  int messages_before = 0, messages_after = 0, tokens_before = 0, tokens_after = 0;
};

struct TerminalRead {
  std::string output;
  bool completed = false;
  int exit_code = 0;
};

struct RunnerEvent {
  base::Json event;  // the desktop stream-event record
  bool ok = false;   // false: the stream has ended
};

class desktopRunner {
 public:
  virtual ~desktopRunner() = default;
  virtual void Cancel() = 0;
  virtual base::Result<CompactionCounts> ForceCompaction(const base::Context& ctx) = 0;
  virtual base::Result<std::string> GenerateToolBlockSummary(const base::Context& ctx, const std::string& a,
                                                             const std::string& b) = 0;
  virtual bool GetAutoAcceptPlans() = 0;
  virtual bool GetMultiPlanEnabled() = 0;
  virtual bool IsRunning() = 0;
  virtual LSPManager* GetLSPManager() = 0;
  virtual void LoadConversation(const base::Json& payload) = 0;
  virtual base::Json MCPStatus() = 0;
  virtual bool PopLastAssistantTurn() = 0;
  virtual void QueueNudge(const std::string& message, const std::vector<std::string>& images) = 0;
  virtual base::Result<TerminalRead> ReadFromTerminal(const std::string& id) = 0;
  virtual base::Result<void> ReloadMCPServers(const base::Context& ctx) = 0;
  virtual base::Result<void> ResetSession(const std::string& session_id, const std::string& root) = 0;
  virtual base::Result<void> ResizeTerminal(const std::string& id, int cols, int rows) = 0;
  virtual base::Result<void> RestartLSP(const base::Context& ctx) = 0;
  // The confirmation answers name the tool call they answer (empty: the
  // oldest waiting one).
  virtual void SendConfirmation(bool accepted, const std::string& tool_call_id) = 0;
  virtual void SendExternalAccessConfirmation(bool accepted, bool allow_for_session,
                                              const std::vector<std::string>& paths,
                                              const std::string& tool_call_id) = 0;
  virtual void SendPlanAcceptance(bool accepted, const std::string& feedback, bool clear_window) = 0;
  virtual void SendPlanModeConfirmation(bool accepted) = 0;
  virtual void SendQuestionnaireResponse(const base::Json& results, const std::string& tool_call_id) = 0;
  virtual void SendSecretResponse(const std::string& id, const std::map<std::string, std::string>& secrets,
                                  bool cancelled) = 0;
  virtual void SetAutoAcceptPlans(bool on) = 0;
  virtual void SetExperienceMode(const std::string& mode) = 0;
  virtual void SetMCPServers(const std::map<std::string, config::MCPServerConfig>& servers) = 0;
  virtual void SetMode(const bridge::Mode& mode) = 0;
  virtual void SetModel(const std::string& model) = 0;
  virtual void SetMultiPlanEnabled(bool on) = 0;
  virtual void SetNativeToolSearchEnabled(bool on) = 0;
  virtual void SetQueuedUserNudges(const base::Json& nudges) = 0;
  virtual void SetReasoningEffort(const std::string& effort) = 0;
  virtual void SetSessionTitle(const std::string& title) = 0;
  virtual void SetShell(const std::string& shell) = 0;
  virtual void SetSystemPromptID(const std::string& id) = 0;
  virtual void SetThreadID(const std::string& id) = 0;
  virtual void SetWorkspaceID(const std::string& id) = 0;
  virtual base::Json SnapshotConversation() = 0;
  virtual base::Result<void> Start(const std::string& prompt, const std::vector<std::string>& images,
                                   const bridge::Mode& mode) = 0;
  virtual base::Result<std::string> StartInteractiveTerminal() = 0;
  virtual base::Json ToolInventory() = 0;
  virtual base::Result<RunnerEvent> WaitForEvent() = 0;
  virtual base::Result<void> WriteToTerminal(const std::string& id, std::string_view bytes) = 0;
};

}  // namespace vorlan::desktop::app
