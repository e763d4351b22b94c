// The model's tools for sub-agents: start_subagent, query_subagent,
// read_subagent and kill_subagent over one agent's SubagentManager. The tool
// validates and translates arguments and shapes the manager's answers; the
// manager does the work. The agent mode decides which sub-agent types the
// model may start ("swarm", "swarm-subplanner", anything else).
//
// Threads: several calls may run at once while the agent replaces the mode
// and the context; both are kept under one mutex and each call reads them
// once at its start.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tools/capabilities.h"
#include "tools/subagent/manager.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::subagent {

// The description of start_subagent (start_subagent_guide.md).
extern const std::string_view kStartSubagentGuide;

// The sub-agent types a mode may start, in the order the model is shown.
std::vector<std::string> AllowedSubagentTypes(std::string_view mode);

// The four definitions for a mode.
std::vector<tools::ToolDefinition> DefinitionsForMode(std::string_view mode);

// The start_subagent result: from the manager's error when there is one,
// else from the answer of a background or a waited start.
base::Json StartResultMap(const std::string& task, const std::string& type, bool background,
                          const std::string& agent_id, const std::optional<SubagentCompletionPayload>& payload,
                          const std::optional<base::Error>& err);

class Tool : public tools::EffectsDeclaringTool, public tools::ToolWithMetadata, public tools::ContextAwareTool, public tools::SubagentModeTool {
 public:
  // manager may be null: every call then fails as not configured.
  Tool(std::shared_ptr<SubagentManager> manager, std::string mode);

  std::vector<tools::ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  base::Result<base::Json> Exec(const std::string& name, base::Json args) override;
  base::Result<base::Json> ExecWithMetadata(const std::string& name, base::Json args,
                                            tools::ExecMetadata metadata) override;
  void SetMode(std::string mode) override;
  void SetContext(base::Context ctx) override;
  std::string Mode() const;

 private:
  struct Settings {
    base::Context ctx;
    std::string mode;
  };
  Settings settings() const;
  base::Result<base::Json> execStartSubagent(const Settings& s, const base::Json& args, const std::string& call_id);
  base::Result<base::Json> execQuerySubagent(const Settings& s, const base::Json& args);
  base::Result<base::Json> execReadSubagent(const base::Json& args);
  base::Result<base::Json> execKillSubagent(const base::Json& args);

  const std::shared_ptr<SubagentManager> manager_;
  mutable std::mutex mu_;
  base::Context ctx_;  // guarded by mu_
  std::string mode_;   // guarded by mu_
};

// A tool over manager in mode, with a background context.
std::shared_ptr<Tool> New(std::shared_ptr<SubagentManager> manager, std::string mode);

}  // namespace vorlan::tools::subagent
