// The shell family as the agent holds it: the terminal package's Tool with
// the capabilities of tools/capabilities.h that the agent moves it through
// (root, preferred shell, close, the terminal panel's pass-through). Every
// call and call capability passes straight to the wrapped tool.
//
// Threads: as the wrapped tool; every member is safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events/stream_event.h"
#include "tools/capabilities.h"
#include "tools/terminal/terminal.h"
#include "tools/effects.h"
#include "tools/tool.h"

namespace vorlan::agent {

// Whether a tool's stream event is one of the terminal's: its label, new
// output, its summary, or a respawn.
inline bool IsTerminalStreamType(std::string_view type) {
  return type == tools::kStreamEventTerminalLabel || type == tools::kStreamEventTerminalAppend ||
         type == tools::kStreamEventTerminalSummary || type == tools::kStreamEventTerminalRespawned;
}

// The terminal's part of a tool's stream event, as the agent publishes it.
inline StreamEvent TerminalStreamEvent(const tools::ToolStreamEvent& in) {
  StreamEvent ev;
  ev.Type = in.Type;
  ev.TerminalStreamID = in.TerminalStreamID;
  ev.TerminalLabel = in.TerminalLabel;
  ev.TerminalOutput = in.TerminalOutput;
  ev.TerminalExitCode = in.TerminalExitCode;
  return ev;
}

class TerminalFamily final : public tools::EffectsDeclaringTool, public tools::ContextAwareTool,
                             public tools::NudgeAwareTool,
                             public tools::NudgeInterruptAwareTool,
                             public tools::StreamingTool,
                             public tools::RootAwareTool,
                             public tools::ShellAwareTool,
                             public tools::ClosableTool,
                             public tools::TerminalPassThroughTool {
 public:
  explicit TerminalFamily(std::shared_ptr<tools::terminal::Tool> tool) : tool_(std::move(tool)) {}

  std::vector<tools::ToolDefinition> Definitions() override { return tool_->Definitions(); }
  base::Result<tools::Json> Exec(const std::string& name, tools::Json args) override {
    return tool_->Exec(name, std::move(args));
  }
  bool Has(const std::string& name) override { return tool_->Has(name); }
  std::optional<tools::ToolEffects> DeclaredEffects(const std::string& name) override {
    if (!Has(name)) return std::nullopt;
    return tools::EffectsOf(tool_.get(), name);
  }

  void SetContext(base::Context ctx) override { tool_->SetContext(std::move(ctx)); }
  void SetNudgeCallback(std::function<void(std::string)> callback) override {
    tool_->SetNudgeCallback(std::move(callback));
  }
  void SetNudgeInterruptProvider(std::shared_ptr<tools::NudgeInterruptProvider> provider) override {
    tool_->SetNudgeInterruptProvider(std::move(provider));
  }
  void SetStreamCallback(tools::StreamCallback callback) override { tool_->SetStreamCallback(std::move(callback)); }
  void SetRoot(std::string root) override { tool_->SetRoot(std::move(root)); }
  void SetPreferredShell(std::string shell) override { tool_->SetPreferredShell(std::move(shell)); }
  void Close() override { tool_->Close(); }

  base::Result<tools::TerminalOutput> ReadFromTerminal(const std::string& sessionID) override {
    return tool_->ReadFromTerminal(sessionID);
  }
  base::Result<void> WriteToTerminal(const std::string& sessionID, const std::string& bytes) override {
    return tool_->WriteToTerminal(sessionID, bytes);
  }
  base::Result<void> ResizeTerminal(const std::string& sessionID, int cols, int rows) override {
    return tool_->ResizeTerminal(sessionID, cols, rows);
  }

  const std::shared_ptr<tools::terminal::Tool>& terminal() const { return tool_; }

 private:
  const std::shared_ptr<tools::terminal::Tool> tool_;
};

}  // namespace vorlan::agent
