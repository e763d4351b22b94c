// The file and code-edit families as the agent holds them: the filesystem
// and code2 packages' tools with the capabilities of tools/capabilities.h
// that the agent moves them through (allow-list, language servers, root,
// file system, model). Every call passes straight to the wrapped tool.
//
// Threads: as the wrapped tools; every member is safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/capabilities.h"
#include "tools/code2/code2.h"
#include "tools/filesystem/filesystem.h"
#include "tools/effects.h"
#include "tools/tool.h"

namespace vorlan::agent {

// The call's context (ToolBase) reaches the wrapped tool, so a cancelled
// turn ends a long read.
class FileToolsFamily final : public tools::EffectsDeclaringTool, public tools::ExternalAccessTool,
                              public tools::DiagnosticsAwareTool,
                              public tools::ToolBase {
 public:
  explicit FileToolsFamily(std::shared_ptr<tools::filesystem::Tool> tool) : tool_(std::move(tool)) {}

  std::vector<tools::ToolDefinition> Definitions() override { return tool_->Definitions(); }
  base::Result<tools::Json> Exec(const std::string& name, tools::Json args) override {
    return tool_->ExecWithContext(CallContext(), name, std::move(args));
  }
  bool Has(const std::string& name) override { return tool_->Has(name); }
  std::optional<tools::ToolEffects> DeclaredEffects(const std::string& name) override {
    if (!Has(name)) return std::nullopt;
    return tools::EffectsOf(tool_.get(), name);
  }

  void SetExternalAllowlist(std::vector<std::string> paths) override { tool_->SetExternalAllowlist(std::move(paths)); }
  void SetLSPManager(std::shared_ptr<lsp::Manager> manager, bool includeDiagnosticsOnRead) override {
    {
      std::lock_guard lock(mu_);
      lspManager_ = manager;
      includeDiagnosticsOnRead_ = includeDiagnosticsOnRead;
    }
    tool_->SetLSPDiagnostics(std::move(manager), includeDiagnosticsOnRead);
  }

  const std::shared_ptr<tools::filesystem::Tool>& files() const { return tool_; }
  // What the agent last handed over (the wrapped tool keeps no getters).
  std::shared_ptr<lsp::Manager> lspManager() const {
    std::lock_guard lock(mu_);
    return lspManager_;
  }
  bool includeDiagnosticsOnRead() const {
    std::lock_guard lock(mu_);
    return includeDiagnosticsOnRead_;
  }

 private:
  const std::shared_ptr<tools::filesystem::Tool> tool_;
  mutable std::mutex mu_;
  std::shared_ptr<lsp::Manager> lspManager_;  // guarded by mu_
  bool includeDiagnosticsOnRead_ = false;     // guarded by mu_
};

class CodeEditFamily final : public tools::EffectsDeclaringTool, public tools::ExternalAccessTool,
                          public tools::RootAwareTool,
                          public tools::FilesystemAwareTool,
                          public tools::ModelAwareTool {
 public:
  explicit CodeEditFamily(std::shared_ptr<tools::code2::Tool> tool) : tool_(std::move(tool)) {}

  std::vector<tools::ToolDefinition> Definitions() override { return tool_->Definitions(); }
  base::Result<tools::Json> Exec(const std::string& name, tools::Json args) override {
    return tool_->Exec(name, std::move(args));
  }
  bool Has(const std::string& name) override { return tool_->Has(name); }
  std::optional<tools::ToolEffects> DeclaredEffects(const std::string& name) override {
    if (!Has(name)) return std::nullopt;
    return tools::EffectsOf(tool_.get(), name);
  }

  void SetExternalAllowlist(std::vector<std::string> paths) override { tool_->SetExternalAllowlist(std::move(paths)); }
  void SetRoot(std::string root) override { tool_->SetRoot(std::move(root)); }
  void SetFilesystem(base::FileSystemPtr fs) override { tool_->SetFilesystem(std::move(fs)); }
  void SetModelID(std::string model) override { tool_->SetModel(std::move(model)); }

  const std::shared_ptr<tools::code2::Tool>& code2() const { return tool_; }

 private:
  const std::shared_ptr<tools::code2::Tool> tool_;
};

}  // namespace vorlan::agent
