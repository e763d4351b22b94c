// What follows a change of the working roots and the shell (the working
// roots' host, workspace_roots.h): it runs between runs, and changes the
// tool lists only through the tool sets.
#include <algorithm>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_file_families.h"
#include "agentfs/agentfs.h"

namespace vorlan::agent {
namespace {

template <typename Capability>
Capability* as(const ToolPtr& tool) {
  return tool ? dynamic_cast<Capability*>(tool.get()) : nullptr;
}

void moveRoot(const ToolPtr& tool, const std::string& root) {
  if (auto* r = as<tools::RootAwareTool>(tool)) r->SetRoot(root);
}

void moveFs(const ToolPtr& tool, const base::FileSystemPtr& fs) {
  if (auto* f = as<tools::FilesystemAwareTool>(tool)) f->SetFilesystem(fs);
}

bool isFileTool(const ToolPtr& tool) { return as<FileToolsFamily>(tool) != nullptr; }

// The family that offers name, among the list; null when none does.
ToolPtr familyOffering(const std::vector<ToolPtr>& list, const std::string& name) {
  for (const ToolPtr& t : list) {
    if (t && t->Has(name)) return t;
  }
  return nullptr;
}

}  // namespace

WorkspaceRootsHost AgentWiring::rootsHost(Agent& a) {
  WorkspaceRootsHost h;
  h.renewFolderTools = [&a](const std::string& next) {
    a.fs = agentfs::NewOSWithRoot(next);
    for (const ToolPtr& tool :
         {a.terminalTool, a.code2Tool, a.memoryTool, a.planMode.PlanningTool(), a.multistepTool, a.lspTool}) {
      moveRoot(tool, next);
    }
    moveFs(a.code2Tool, a.fs);

    // The families that write into the workspace follow it too, so nothing a
    // reset session makes lands in the folder the user left.
    const std::vector<ToolPtr> listed = a.toolSets.DefaultTools();
    moveRoot(a.interactiveTerminalTool, next);
    // The image, notebook and PDF families, each found by one of its names.
    for (const std::string& name : {"create_image", "jupyter_connect", "pdf_create"}) {
      if (ToolPtr family = familyOffering(listed, name); family && !isFileTool(family)) {
        moveRoot(family, next);
        moveFs(family, a.fs);
      }
    }
    if (auto* d = as<tools::TurnEndScanTool>(a.duplicateTool)) d->SetSessionRoot(next);
  };
  h.moveLanguageServers = [&a](const std::string& next) {
    if (const auto& lspManager = a.languageServers.Manager()) lspManager->UpdateRoot(next);
  };
  h.renewFileTool = [&a](const std::string& next) {
    if (!a.fileState) a.fileState = filestate::NewTracker();
    ToolPtr fileTool;
    if (a.seams && a.seams->tools.filesystem)
      fileTool = a.seams->tools.filesystem(FileToolsArgs{next, a.settings.dryRun, a.fileState, a.fs});
    if (!fileTool) return;
    if (a.settings.lspDiagnosticsOnFileRead) {
      const std::shared_ptr<lsp::Manager>& lspManager = a.languageServers.Manager();
      if (auto* d = as<tools::DiagnosticsAwareTool>(fileTool)) d->SetLSPManager(lspManager, lspManager != nullptr);
    }

    // The tool list drops its definition cache on every update; the new file
    // tool offers the same definitions, so the rebuild only costs time.
    a.toolSets.ReplaceTools(isFileTool, fileTool, !a.planMode.Active());
  };
  h.setShell = [&a](const std::string& shell) {
    if (a.appContext) context::SetShell(a.appContext, shell);
    for (const ToolPtr& tool : {a.terminalTool, a.interactiveTerminalTool}) {
      if (auto* t = as<tools::ShellAwareTool>(tool)) t->SetPreferredShell(shell);
    }
  };
  return h;
}

}  // namespace vorlan::agent
