// What the agent calls on a tool family besides the Tool contract itself:
// small capability classes a family derives from when the engine needs to
// move it, retune it or read its state. The agent finds them with
// dynamic_cast on the Tool it holds, as it does the call capabilities of
// tools/tool.h, so a family that lacks one is simply left alone.
//
// Threads: the agent calls these from its own task (construction, re-rooting,
// model switches, turn ends) while tool workers may run Exec on the same
// value; implementations guard what they store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/vfs.h"
#include "tools/tool.h"

namespace vorlan::lsp {
class Manager;
}
namespace vorlan::planmode {
class PlanFileManager;
}

namespace vorlan::tools {

// The working root a family resolves relative paths against.
class RootAwareTool : public virtual Tool {
 public:
  virtual void SetRoot(std::string root) = 0;
};

// The workspace file system a file-based family reads and writes through.
class FilesystemAwareTool : public virtual Tool {
 public:
  virtual void SetFilesystem(base::FileSystemPtr fs) = 0;
};

// The model a family writes for (edit format, planning, nested scripts).
class ModelAwareTool : public virtual Tool {
 public:
  virtual void SetModelID(std::string model) = 0;
};

// The planning family's plan-file manager, which names plan files with a
// model call; a model switch hands it a manager for the new model.
class PlanFileManagerAwareTool : public virtual Tool {
 public:
  virtual void SetPlanFileManager(std::shared_ptr<planmode::PlanFileManager> manager) = 0;
};

// The shell tried before the login shell; implementations store it trimmed.
class ShellAwareTool : public virtual Tool {
 public:
  virtual void SetPreferredShell(std::string shell) = 0;
};

// Diagnostics of the language servers attached to file reads.
class DiagnosticsAwareTool : public virtual Tool {
 public:
  virtual void SetLSPManager(std::shared_ptr<vorlan::lsp::Manager> manager, bool includeDiagnosticsOnRead) = 0;
};

// The window's terminal panel reaches the agent's shell sessions through this.
struct TerminalOutput {
  std::string output;
  bool completed = false;
  int64_t exitCode = 0;
};

class TerminalPassThroughTool : public virtual Tool {
 public:
  // Errors: "session not found: <id>".
  virtual base::Result<TerminalOutput> ReadFromTerminal(const std::string& sessionID) = 0;
  virtual base::Result<void> WriteToTerminal(const std::string& sessionID, const std::string& bytes) = 0;
  virtual base::Result<void> ResizeTerminal(const std::string& sessionID, int cols, int rows) = 0;
};

// The duplicate-code detector: a debounced scan at the end of each turn and
// the session root that scopes it.
class TurnEndScanTool : public virtual Tool {
 public:
  virtual void ScheduleTurnEndScan() = 0;
  virtual void SetSessionRoot(std::string root) = 0;
};

// The planning family's flag that the user rejected the plan; the turn loop
// clears it when a run starts and ends the run when it is set.
class PlanRejectionTool : public virtual Tool {
 public:
  virtual bool PlanRejected() = 0;
  virtual void SetPlanRejected(bool rejected) = 0;
};

// The tool-search family's lookup over the tools the agent defers: the
// definitions that best match a query (at most five). The agent answers the
// load_tools calls of its fallback mode with it.
class ToolCatalogSearchTool : public virtual Tool {
 public:
  virtual std::vector<ToolDefinition> Search(const std::string& query) = 0;
};

// The todo family's list as {"items": [{"id","content","active_form",
// "state","order"}]}; read only to serialise it.
class TodoListTool : public virtual Tool {
 public:
  virtual base::Json TodoListJSON() = 0;
};

// Families that own processes, sessions or connections release them here
// when the agent closes.
class ClosableTool : public virtual Tool {
 public:
  virtual void Close() = 0;
};

// A family whose answer itself can say that the call failed (a script that
// raised an error answers with "success": false). The agent counts such a
// call with the failed ones that stop a model that keeps failing.
class FailureReportingTool : public virtual Tool {
 public:
  virtual bool ResultFailed(const std::string& name, const base::Json& result) = 0;
};

// The inference mode the sub-agent family hands to the children it starts.
class SubagentModeTool : public virtual Tool {
 public:
  virtual void SetMode(std::string mode) = 0;
};

}  // namespace vorlan::tools
