// "show_widget": the model passes an HTML fragment that the window shows
// inline in the conversation. The tool only checks the fragment is there and
// acknowledges it; the html travels to the window with the tool call.
//
// Threads: stateless; Exec may run on any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::visualizer {

// The hosts widget scripts may load libraries from, as the description
// quotes them.
const std::vector<std::string>& ScriptCDNHosts();

class Tool final : public tools::EffectsDeclaringTool {
 public:
  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  base::Result<Json> Exec(const std::string& name, Json args) override;
};

std::shared_ptr<Tool> New();

}  // namespace vorlan::tools::visualizer
