// A desktopRunner for tests: every operation does nothing; SetModel and
// Start (its prompt and images) are recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/events/event_bus.h"
#include "agent/nudges.h"
#include "agent/toolset/tool_inventory.h"
#include "agent/window/window_save_payload.h"
#include "desktop/bridge/runner.h"
#include "desktop/bridge/desktop_event.h"
#include "mcp/mcp.h"

namespace vorlan::desktop::app {

// Stands in for a live runner by answering at once with fixed neutral values: false, null, an
// empty container or a successful result. State exists only for the two recorded calls, which
// append to vectors under one mutex. A test can therefore drive code that calls SetModel or Start
// from another thread and read the record back through Models and Starts. Nothing is ever cleared,
// so the records span the object's whole life.
class RecordingRunner : public desktopRunner {
 public:
  // Returns a copy made under the lock, so the caller can inspect it while other threads go on
  // recording. Entries stand in call order and repeats are kept: setting a, b, a yields three
  // entries.
  std::vector<std::string> Models() {
    std::lock_guard l(mu_);
    return models_;
  }

  void Cancel() override {}
  // Reports success with value-initialized counts, so callers take their success path.
  base::Result<CompactionCounts> ForceCompaction(const base::Context&) override { return CompactionCounts{}; }
  base::Result<std::string> GenerateToolBlockSummary(const base::Context&, const std::string&,
                                                     const std::string&) override {
    return std::string();
  }
  bool GetAutoAcceptPlans() override { return false; }
  bool GetMultiPlanEnabled() override { return false; }
  bool IsRunning() override { return false; }
  // Callers get a null manager here and must test it before use.
  std::shared_ptr<lsp::Manager> LSPManager() override { return nullptr; }
  void LoadConversation(const agent::WindowSavePayload*) override {}
  std::vector<mcp::ServerStatus> MCPStatus() override { return {}; }
  bool PopLastAssistantTurn() override { return false; }
  bool PopLastTurn() override { return false; }
  void QueueNudge(const std::string&, const std::vector<std::string>&) override {}
  base::Result<TerminalRead> ReadFromTerminal(const std::string&) override { return TerminalRead{}; }
  base::Result<void> ReloadMCPServers(const base::Context&) override { return base::Ok(); }
  base::Result<void> ResetSession(const std::string&, const std::string&) override { return base::Ok(); }
  base::Result<void> ResizeTerminal(const std::string&, int, int) override { return base::Ok(); }
  base::Result<void> RestartLSP(const base::Context&) override { return base::Ok(); }
  void SendConfirmation(bool, const std::string&) override {}
  void SendExternalAccessConfirmation(bool, bool, const std::vector<std::string>&, const std::string&) override {}
  void SendPlanAcceptance(bool, const std::string&, bool) override {}
  void SendPlanModeConfirmation(bool) override {}
  void SendQuestionnaireResponse(const std::vector<agent::QuestionnaireResult>&, const std::string&) override {}
  void SendSecretResponse(const std::string&, const std::map<std::string, std::string>&, bool) override {}
  void SetAutoAcceptPlans(bool) override {}
  void SetExperienceMode(const std::string&) override {}
  void SetMCPServers(const config::MCPServerMap&) override {}
  void SetMode(const bridge::Mode&) override {}
  // Records the string as given, with no trimming and no check against the previous model.
  void SetModel(const std::string& model) override {
    std::lock_guard l(mu_);
    models_.push_back(model);
  }
  void SetMultiPlanEnabled(bool) override {}
  void SetNativeToolSearchEnabled(bool) override {}
  void SetQueuedUserNudges(const std::vector<agent::QueuedNudge>&) override {}
  void SetReasoningEffort(const std::string&) override {}
  void SetSessionTitle(const std::string&) override {}
  void SetShell(const std::string&) override {}
  void SetSystemPromptID(const std::string&) override {}
  void SetThreadID(const std::string&) override {}
  void SetWorkspaceID(const std::string&) override {}
  std::optional<agent::WindowSavePayload> SnapshotConversation() override { return std::nullopt; }
  // Reports success, yet IsRunning stays false afterwards, so code that waits for a run to become
  // active will not see one here.
  base::Result<void> Start(const std::string& prompt, const std::vector<std::string>& images,
                           const bridge::Mode&) override {
    std::lock_guard l(mu_);
    // Prompt and images are stored as one pair, so a reader never sees one without the other. The
    // mode is not kept.
    starts_.emplace_back(prompt, images);
    return base::Ok();
  }
  // Copies under the lock like Models, so the result does not change when a later Start is
  // recorded.
  std::vector<std::pair<std::string, std::vector<std::string>>> Starts() {
    std::lock_guard l(mu_);
    return starts_;
  }
  base::Result<std::string> StartInteractiveTerminal() override { return std::string(); }
  std::vector<agent::ToolInventoryEntry> ToolInventory() override { return {}; }
  // Returns at once with success and no event instead of blocking. A loop that treats an empty
  // result as the end of the stream stops on its first pass.
  base::Result<std::optional<bridge::DesktopEvent>> WaitForEvent() override { return std::nullopt; }
  base::Result<void> WriteToTerminal(const std::string&, std::string_view) override { return base::Ok(); }

 private:
  // Guards both vectors below; each access in this class takes it.
  std::mutex mu_;
  std::vector<std::string> models_;
  std::vector<std::pair<std::string, std::vector<std::string>>> starts_;
};

}  // namespace vorlan::desktop::app
