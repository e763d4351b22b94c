// "cli_help": the whole command-line reference (reference.md beside this
// file, compiled in) for the model to answer questions about using `vor`.
// The tool reads no argument; every call returns the same text.
//
// Threads: stateless; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::clihelp {

// The Markdown reference text.
extern const std::string_view kReference;

class CLIHelpTool : public tools::EffectsDeclaringTool {
 public:
  std::vector<ToolDefinition> Definitions() override;
  // "cli_help" gives {"reference": kReference}; other names fail with
  // "unknown tool: <name>".
  base::Result<Json> Exec(const std::string& name, Json args) override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
};

std::shared_ptr<CLIHelpTool> New();

}  // namespace vorlan::tools::clihelp
