// Stand-ins for tool families this build does not have yet.
//
// A stub answers exactly its family's model-facing names: one definition per
// name (an empty object schema) and, for every call, the result
// {"success": false, "error": "<name> is not available in this build"}, so the
// model learns the tool is missing and carries on. Each stub also takes the
// capabilities of tools/capabilities.h that the agent uses on the real
// family, and keeps what it was given so tests can see how it was built and
// moved. A real family replaces its stub where the agent's factory table
// builds it; nothing else changes.
//
// Threads: every member is safe from any thread; the kept settings sit
// behind one mutex per stub.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/vfs.h"
#include "tools/capabilities.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::stubs {

// {"success": false, "error": "<name> is not available in this build"}.
Json UnavailableResult(std::string_view name);

class Family : public tools::EffectsDeclaringTool {
 public:
  // family names the package the stub stands in for ("code2").
  Family(std::string family, std::vector<std::string> names);

  std::vector<ToolDefinition> Definitions() override;
  // Unknown names fail with "unknown tool: <name>".
  base::Result<Json> Exec(const std::string& name, Json args) override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;

  const std::string& FamilyName() const { return family_; }
  const std::vector<std::string>& Names() const { return names_; }

  // What the capabilities stored; empty until set.
  std::string root() const;
  base::FileSystemPtr fs() const;
  std::string modelID() const;
  std::string preferredShell() const;
  std::string sessionRoot() const;
  std::string mode() const;
  std::shared_ptr<vorlan::lsp::Manager> lspManager() const;
  bool includeDiagnosticsOnRead() const;
  bool planRejected() const;
  int turnEndScans() const;
  int closes() const;

 protected:
  void storeRoot(std::string root);
  void storeFs(base::FileSystemPtr fs);
  void storeModelID(std::string model);
  void storeShell(std::string shell);
  void storeSessionRoot(std::string root);
  void storeMode(std::string mode);
  void storeLSP(std::shared_ptr<vorlan::lsp::Manager> manager, bool onRead);
  void storePlanRejected(bool rejected);
  void countTurnEndScan();
  void countClose();

 private:
  const std::string family_;
  const std::vector<std::string> names_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::string root_;
  base::FileSystemPtr fs_;
  std::string modelID_;
  std::string preferredShell_;
  std::string sessionRoot_;
  std::string mode_;
  std::shared_ptr<vorlan::lsp::Manager> lspManager_;
  bool includeDiagnosticsOnRead_ = false;
  bool planRejected_ = false;
  int turnEndScans_ = 0;
  int closes_ = 0;
};

// A family the agent never moves or retunes (cloud tools, web, widgets ...).
class PlainFamily final : public Family {
 public:
  using Family::Family;
};

// Families that work inside the workspace: root and file system.
class WorkspaceFamily final : public Family, public RootAwareTool, public FilesystemAwareTool {
 public:
  using Family::Family;
  void SetRoot(std::string root) override { storeRoot(std::move(root)); }
  void SetFilesystem(base::FileSystemPtr fs) override { storeFs(std::move(fs)); }
};

class RootedFamily final : public Family, public RootAwareTool {
 public:
  using Family::Family;
  void SetRoot(std::string root) override { storeRoot(std::move(root)); }
};

// The tmux terminal: root, preferred shell, and sessions to close.
class ShellFamily final : public Family, public RootAwareTool, public ShellAwareTool, public ClosableTool {
 public:
  using Family::Family;
  void SetRoot(std::string root) override { storeRoot(std::move(root)); }
  void SetPreferredShell(std::string shell) override;
  void Close() override { countClose(); }
};

// Families that write for a model: code edits and nested scripts.
class ModelFamily final : public Family,
                          public RootAwareTool,
                          public FilesystemAwareTool,
                          public ModelAwareTool {
 public:
  using Family::Family;
  void SetRoot(std::string root) override { storeRoot(std::move(root)); }
  void SetFilesystem(base::FileSystemPtr fs) override { storeFs(std::move(fs)); }
  void SetModelID(std::string model) override { storeModelID(std::move(model)); }
};

class PlanningFamily final : public Family, public ModelAwareTool, public PlanRejectionTool {
 public:
  using Family::Family;
  void SetModelID(std::string model) override { storeModelID(std::move(model)); }
  bool PlanRejected() override { return planRejected(); }
  void SetPlanRejected(bool rejected) override { storePlanRejected(rejected); }
};

class DuplicateFamily final : public Family, public TurnEndScanTool, public ClosableTool {
 public:
  using Family::Family;
  void ScheduleTurnEndScan() override { countTurnEndScan(); }
  void SetSessionRoot(std::string root) override;
  void Close() override { countClose(); }
};

// The model-facing names of each family, in the order the family lists them.
extern const std::vector<std::string> kLSPToolNames;
extern const std::vector<std::string> kDuplicateToolNames;
extern const std::vector<std::string> kVXImageBuildToolNames;
extern const std::vector<std::string> kVXImageValidateToolNames;
extern const std::vector<std::string> kInstantSiteDeployToolNames;
extern const std::vector<std::string> kInteractiveTerminalToolNames;
extern const std::vector<std::string> kMemoryToolNames;
extern const std::vector<std::string> kReadToolResultToolNames;
extern const std::vector<std::string> kImageToolNames;
extern const std::vector<std::string> kNotebookToolNames;
extern const std::vector<std::string> kPDFToolNames;
extern const std::vector<std::string> kCLIHelpToolNames;
extern const std::vector<std::string> kVisualizerToolNames;
extern const std::vector<std::string> kArtifactToolNames;
extern const std::vector<std::string> kMultistepToolNames;
extern const std::vector<std::string> kWebToolNames;
extern const std::vector<std::string> kComputerUseToolNames;
extern const std::vector<std::string> kBrowserToolNames;
extern const std::vector<std::string> kToolSearchToolNames;
extern const std::vector<std::string> kToolFoldersToolNames;
extern const std::vector<std::string> kPlanningToolNames;
extern const std::vector<std::string> kQuestionnaireToolNames;
extern const std::vector<std::string> kQAFindingsToolNames;
extern const std::vector<std::string> kBrowserDelegationToolNames;

}  // namespace vorlan::tools::stubs
