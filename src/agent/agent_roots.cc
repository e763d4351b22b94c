// MCP servers, language servers and re-rooting. A reload may run on the
// desktop's request task while a turn runs: it takes toolSetsMu (and through
// the tool list its toolsMu) only around the list changes and loadedToolsMu
// only around the loaded-name steps, never both, and reloads with no agent
// lock held.
#include <algorithm>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_file_families.h"
#include "agentfs/agentfs.h"
#include "base/gostr.h"
#include "llog/llog.h"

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

std::set<std::string> definitionNames(const std::shared_ptr<mcp::Tool>& tool) {
  std::set<std::string> out;
  for (const auto& def : tool->Definitions()) {
    if (!def.name.empty()) out.insert(def.name);
  }
  return out;
}

}  // namespace

bool Agent::WaitMCPStartup(base::Duration limit) const {
  std::unique_lock lock(mcpStartup->mu);
  if (!mcpStartup->started) return true;
  return mcpStartup->cv.wait_for(lock, limit, [&] { return mcpStartup->done; });
}

base::Result<void> Agent::ReloadMCPServers(const base::Context& ctx) {
  config::MCPServerMap servers;
  {
    std::lock_guard lock(mcpServersMu);
    if (!cfg || !cfg->Properties) return base::Ok();
    if (cfg->Properties->MCP.Servers) servers = *cfg->Properties->MCP.Servers;
  }

  std::shared_ptr<mcp::Tool> mcp;
  {
    std::unique_lock lock(toolSetsMu);
    if (!mcpTool) {
      mcpTool = seams && seams->tools.mcp ? seams->tools.mcp() : mcp::NewTool();
      if (mcpTool) defaultTools.push_back(mcpTool);
    }
    mcp = mcpTool;
    if (mcp && !planMode.Active()) {
      const std::vector<ToolPtr> active = tools.Tools();
      if (std::find(active.begin(), active.end(), ToolPtr(mcp)) == active.end()) {
        tools.Update([&](ToolList::Fields& f) { f.tools.push_back(mcp); });
      }
    }
  }
  if (!mcp) return base::Ok();

  std::set<std::string> previous;
  {
    std::lock_guard lock(loadedToolsMu);
    if (loadedToolNames) {
      for (const auto& name : *loadedToolNames) {
        if (name.starts_with("mcp_")) previous.insert(name);
      }
    }
  }

  if (auto reloaded = mcp->Reload(ctx, servers); !reloaded) return reloaded;
  tools.InvalidateDefinitions();
  const std::set<std::string> current = definitionNames(mcp);

  {
    std::lock_guard lock(loadedToolsMu);
    if (loadedToolNames) {
      for (const auto& name : previous) {
        if (!current.contains(name)) loadedToolNames->erase(name);
      }
    }
  }
  if (previous == current) return base::Ok();
  pendingMCPNudge = true;
  triggerClaudeMaxMCPReconnect();
  return base::Ok();
}

void Agent::setClaudeMaxReconnect(std::function<base::Result<void>(const std::string&)> fn) {
  std::lock_guard lock(claudeMaxReconnectMu);
  claudeMaxReconnect = std::move(fn);
}

void Agent::triggerClaudeMaxMCPReconnect() {
  std::function<base::Result<void>(const std::string&)> hook;
  {
    std::lock_guard lock(claudeMaxReconnectMu);
    hook = claudeMaxReconnect;
  }
  if (!hook) return;
  std::thread([hook = std::move(hook), debug = debugMode] {
    if (auto done = hook("agent"); !done && debug) llog::Debug("mcp reconnect of the external agent failed: ", done.error().what());
  }).detach();
}

void Agent::SetMCPServers(std::optional<config::MCPServerMap> servers) {
  std::lock_guard lock(mcpServersMu);
  if (!cfg) return;
  if (!cfg->Properties) cfg->Properties = std::make_shared<config::VorlanCliConfig>();
  cfg->Properties->MCP.Servers = servers ? std::move(*servers) : config::MCPServerMap{};
}

void Agent::UseMCPTool(std::shared_ptr<mcp::Tool> tool) {
  if (!tool) return;
  std::unique_lock lock(toolSetsMu);
  const ToolPtr next = tool;
  const ToolPtr old = mcpTool;
  if (old && old != next) std::erase(defaultTools, old);
  mcpTool = tool;
  if (std::find(defaultTools.begin(), defaultTools.end(), next) == defaultTools.end()) defaultTools.push_back(next);
  tools.Update([&](ToolList::Fields& f) {
    if (old && old != next) std::erase(f.tools, old);
    if (std::find(f.tools.begin(), f.tools.end(), next) == f.tools.end()) f.tools.push_back(next);
  });
}

std::vector<mcp::ServerStatus> Agent::MCPStatus() const {
  std::shared_ptr<mcp::Tool> mcp;
  {
    std::shared_lock lock(toolSetsMu);
    mcp = mcpTool;
  }
  return mcp ? mcp->Status() : std::vector<mcp::ServerStatus>{};
}

void Agent::StartLSPServers() {
  std::shared_ptr<lsp::Manager> manager = lspManager;
  if (!manager) return;
  std::call_once(lspStartOnce, [&] {
    std::lock_guard lock(lspStartMu);
    lspStartThread = std::thread([manager, closed = closing.first] {
      auto [ctx, cancel] = base::WithTimeout(closed, kLSPStartLimit);
      // The servers start too, so the first read or edit finds them up.
      (void)manager->StartServers(ctx);
      cancel();
    });
  });
}

base::Result<void> Agent::RestartLSP(const base::Context& ctx) {
  if (!lspManager) return base::Fail("lsp manager unavailable");
  return lspManager->Start(ctx);
}

void Agent::SetProjectRoot(std::string root) {
  std::string next = base::TrimSpace(root);
  if (next.empty() || next == projectRoot) return;
  projectRoot = next;
  if (lspManager) lspManager->UpdateRoot(next);
}

void Agent::SetShell(std::string shell) {
  const std::string s = base::TrimSpace(shell);
  if (appContext) context::SetShell(appContext, s);
  for (const ToolPtr& tool : {terminalTool, interactiveTerminalTool}) {
    if (auto* t = as<tools::ShellAwareTool>(tool)) t->SetPreferredShell(s);
  }
}

void Agent::SetRoot(std::string root) {
  const std::string next = base::TrimSpace(root);
  if (next.empty() || next == this->root) return;
  this->root = next;
  fs = agentfs::NewOSWithRoot(next);

  for (const ToolPtr& tool : {terminalTool, code2Tool, memoryTool, planMode.PlanningTool(), multistepTool, lspTool}) {
    moveRoot(tool, next);
  }
  moveFs(code2Tool, fs);

  // The families that write into the workspace follow it too, so nothing a
  // reset session makes lands in the folder the user left.
  std::vector<ToolPtr> listed;
  {
    std::shared_lock lock(toolSetsMu);
    listed = defaultTools;
  }
  moveRoot(interactiveTerminalTool, next);
  // The image, notebook and PDF families, each found by one of its names.
  for (const std::string& name : {"create_image", "jupyter_connect", "pdf_create"}) {
    if (ToolPtr family = familyOffering(listed, name); family && !isFileTool(family)) {
      moveRoot(family, next);
      moveFs(family, fs);
    }
  }
  if (auto* d = as<tools::TurnEndScanTool>(duplicateTool)) d->SetSessionRoot(next);
  if (lspManager && base::TrimSpace(projectRoot).empty()) lspManager->UpdateRoot(next);

  if (!fileState) fileState = filestate::NewTracker();
  ToolPtr fileTool;
  if (seams && seams->tools.filesystem) fileTool = seams->tools.filesystem(FileToolsArgs{next, dryRun, fileState, fs});
  if (!fileTool) return;
  if (lspDiagnosticsOnFileRead) {
    if (auto* d = as<tools::DiagnosticsAwareTool>(fileTool)) d->SetLSPManager(lspManager, lspManager != nullptr);
  }

  std::unique_lock lock(toolSetsMu);
  std::replace_if(defaultTools.begin(), defaultTools.end(), isFileTool, fileTool);
  if (planMode.Active()) return;
  // The tool list drops its definition cache on every update; the new file
  // tool offers the same definitions, so the rebuild only costs time.
  tools.Update([&](ToolList::Fields& f) { std::replace_if(f.tools.begin(), f.tools.end(), isFileTool, fileTool); });
}

}  // namespace vorlan::agent
