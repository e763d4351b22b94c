// desktopRunner: what every thread runtime's runner offers, whether the run
// happens in this process or in a cloud environment. The bridge's AgentRunner
// implements it for an in-process agent, and the application object's local
// and remote runners (desktop/runtime/runners.h) for a thread; it sits here,
// below the application object, so the bridge needs nothing of it.
//
// The records it takes and hands out are the engine's own (the window-save
// snapshot, questionnaire answers, queued nudges, tool inventory rows, MCP
// server status, the language-server manager) and the desktop's stream
// event. They are only declared here, so that the application object's
// header stays light; code that calls these operations includes their
// headers (agent/window/window_save_payload.h, agent/events/event_bus.h, agent/nudges.h,
// agent/toolset/tool_inventory.h, mcp/mcp.h, lsp/lsp.h, desktop/bridge/desktop_event.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/mcp.h"
#include "desktop/bridge/mode.h"

namespace vorlan::agent {
struct WindowSavePayload;
struct QuestionnaireResult;
struct QueuedNudge;
struct ToolInventoryEntry;
}  // namespace vorlan::agent
namespace vorlan::mcp {
struct ServerStatus;
}
namespace vorlan::lsp {
class Manager;
}
namespace vorlan::desktop::bridge {
struct DesktopEvent;
}

namespace vorlan::desktop::app {

struct CompactionCounts {
  int messages_before = 0, messages_after = 0, tokens_before = 0, tokens_after = 0;
};

struct TerminalRead {
  std::string output;
  bool completed = false;
  int exit_code = 0;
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
  // The local agent's language-server manager; none for a remote run.
  virtual std::shared_ptr<lsp::Manager> LSPManager() = 0;
  // Restores a saved conversation (nothing for a null payload).
  virtual void LoadConversation(const agent::WindowSavePayload* payload) = 0;
  virtual std::vector<mcp::ServerStatus> MCPStatus() = 0;
  virtual bool PopLastAssistantTurn() = 0;
  // The latest turn out whole, its prompt too (false: nothing removed).
  virtual bool PopLastTurn() = 0;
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
  virtual void SendQuestionnaireResponse(const std::vector<agent::QuestionnaireResult>& results,
                                         const std::string& tool_call_id) = 0;
  virtual void SendSecretResponse(const std::string& id, const std::map<std::string, std::string>& secrets,
                                  bool cancelled) = 0;
  virtual void SetAutoAcceptPlans(bool on) = 0;
  virtual void SetExperienceMode(const std::string& mode) = 0;
  virtual void SetMCPServers(const config::MCPServerMap& servers) = 0;
  virtual void SetMode(const bridge::Mode& mode) = 0;
  virtual void SetModel(const std::string& model) = 0;
  virtual void SetMultiPlanEnabled(bool on) = 0;
  virtual void SetNativeToolSearchEnabled(bool on) = 0;
  // Replaces the agent's whole queue (an empty list clears it).
  virtual void SetQueuedUserNudges(const std::vector<agent::QueuedNudge>& nudges) = 0;
  virtual void SetReasoningEffort(const std::string& effort) = 0;
  virtual void SetSessionTitle(const std::string& title) = 0;
  virtual void SetShell(const std::string& shell) = 0;
  virtual void SetSystemPromptID(const std::string& id) = 0;
  virtual void SetThreadID(const std::string& id) = 0;
  virtual void SetWorkspaceID(const std::string& id) = 0;
  // The conversation's window-save snapshot; none without a local agent.
  virtual std::optional<agent::WindowSavePayload> SnapshotConversation() = 0;
  virtual base::Result<void> Start(const std::string& prompt, const std::vector<std::string>& images,
                                   const bridge::Mode& mode) = 0;
  virtual base::Result<std::string> StartInteractiveTerminal() = 0;
  virtual std::vector<agent::ToolInventoryEntry> ToolInventory() = 0;
  // The next event of the current run; none once the stream has ended
  // (with the run's error, if it failed).
  virtual base::Result<std::optional<bridge::DesktopEvent>> WaitForEvent() = 0;
  virtual base::Result<void> WriteToTerminal(const std::string& id, std::string_view bytes) = 0;
};

}  // namespace vorlan::desktop::app
