// "request_secrets": asks the user for named secret values (API keys,
// tokens) through the window's secret form. The tool trims the message and
// the key names, hands them to the engine's hook with the call's context and
// tool call id, and returns only the keys the model asked for; a cancelled
// request is a "rejected" result, not an error.
//
// Secret values are never written to the log, an error text or a debug
// line: the tool logs key names and counts only.
//
// Threads: any number of calls at once; the hook sits under one mutex,
// copied out before it is called.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/tool.h"
#include "tools/work_callbacks.h"
#include "tools/effects.h"

namespace vorlan::tools::requestsecrets {

inline constexpr const char* kToolName = "request_secrets";

class Tool final : public tools::EffectsDeclaringTool, public ToolBase, public ToolWithMetadata, public CallbackTool {
 public:
  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  // ExecWithMetadata with no tool call id.
  base::Result<Json> Exec(const std::string& name, Json args) override;
  // Errors: "invalid arguments: %w", "message cannot be empty", "at least
  // one non-empty secret key is required", "request secrets callback not
  // configured", "secret request failed: %w"; any other name: "unknown tool".
  base::Result<Json> ExecWithMetadata(const std::string& name, Json args, ExecMetadata metadata) override;
  void SetCallbacks(Callbacks callbacks) override;

 private:
  mutable std::mutex mu_;
  Callbacks callbacks_;  // guarded by mu_
};

std::shared_ptr<Tool> New();

}  // namespace vorlan::tools::requestsecrets
