// The language-server tools: "lsp_status", "lsp_definition",
// "lsp_references", "lsp_document_symbols", "lsp_diagnostics",
// "lsp_workspace_symbols" and "lsp_rename", a thin layer over the
// workspace's lsp::Manager.
//
// Each call makes sure the manager has built its server set (EnsureStarted,
// 45 s of its own), forwards the request under a 20 s limit counted from
// before that check ("lsp_status" has none) and shapes the protocol's answer
// into a name-keyed map. Lines and characters are 1-based on the model's
// side; every position in a result carries both the 1-based keys and the
// protocol's 0-based `range`. A path given by the model is found against the
// root, then the root's ancestors, then the root's trailing folders repeated
// at the path's start. When the servers report nothing for a TypeScript or
// JavaScript file (or fail), the compiler check of
// tools/filesystem/typescript_check.h stands in; its results carry
// "diagnostics_source": "typescript_check".
//
// The contexts are fresh ones, not the agent's turn: cancelling a turn does
// not cut a request short; the limits end it.
//
// Threads: Exec may run on several threads at once; the root is guarded by
// one mutex, and the manager guards itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "lsp/lsp.h"
#include "tools/capabilities.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::lsp {

using Json = base::Json;

class Tool final : public tools::EffectsDeclaringTool, public virtual tools::Tool, public RootAwareTool {
 public:
  Tool(std::shared_ptr<vorlan::lsp::Manager> manager, std::string root);

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  base::Result<Json> Exec(const std::string& name, Json args) override;
  void SetRoot(std::string root) override;

  std::string Root() const;
  // The file a model-given path names (see the header comment).
  std::string ResolvePath(const std::string& path) const;

 private:
  base::Result<Json> status();
  base::Result<Json> definition(const Json& args, bool references);
  base::Result<Json> documentSymbols(const Json& args);
  base::Result<Json> diagnostics(const Json& args);
  base::Result<Json> workspaceSymbols(const Json& args);
  base::Result<Json> rename(const Json& args);

  const std::shared_ptr<vorlan::lsp::Manager> manager_;
  mutable std::mutex mu_;
  std::string root_;  // guarded by mu_
};

std::shared_ptr<Tool> New(std::shared_ptr<vorlan::lsp::Manager> manager, std::string root);

// The result shapes, exposed for tests.
Json formatRange(const vorlan::lsp::Range& range);
Json formatLocation(const vorlan::lsp::Location& location);
Json formatDiagnostics(const std::vector<Json>& diagnostics);
Json formatDocumentSymbol(const vorlan::lsp::DocumentSymbol& symbol);
Json formatSymbolInformation(const vorlan::lsp::SymbolInformation& info);
Json formatWorkspaceSymbol(const vorlan::lsp::WorkspaceSymbol& symbol);
Json formatStatusRow(const vorlan::lsp::ClientStatus& row);
std::string symbolKindLabel(int kind);
std::string diagnosticSeverityLabel(int severity);
std::string diagnosticTagLabel(int tag);

// The compiler's diagnostics for path (absolute) in the protocol's nested
// 0-based form, from the nearest folder above it holding a package.json;
// empty when the kind does not qualify, there is no package or compiler,
// or the compiler said nothing about a file of that base name.
std::vector<Json> typescriptDiagnosticsFallback(const std::string& path, const std::string& workspaceRoot);

}  // namespace vorlan::tools::lsp
