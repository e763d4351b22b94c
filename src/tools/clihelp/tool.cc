/*
 * Serves one tool, cli_help, whose answer is a fixed reference text held in kReference.
 * Definitions announces the name and a required query string, Has and DeclaredEffects recognise
 * the name, and Exec returns the text. The name is spelled out in Definitions, Has and Exec, so
 * renaming the tool means changing all three.
 */
#include <memory>
#include <string>
#include <vector>

#include "tools/clihelp/clihelp.h"
#include "tools/definition.h"

namespace vorlan::tools::clihelp {

std::shared_ptr<CLIHelpTool> New() { return std::make_shared<CLIHelpTool>(); }

std::vector<ToolDefinition> CLIHelpTool::Definitions() {
  return {DefineTool(
      "cli_help",
      "Get comprehensive help about the vor command-line tool. Returns a complete reference covering all features, "
      "keyboard shortcuts, commands, operating modes, tools, configuration, skills and workflows. Call this when "
      "the user asks how to do something in the command-line tool, needs help with a feature or shortcut, wants to "
      "know the available capabilities, or when a concept of the tool needs explaining.",
      ObjectSchema({{"query",
                     {{"type", "string"},
                      {"description",
                       "What the user wants help with (for example keyboard shortcuts, using plan mode, MCP "
                       "configuration, or all available commands)."}}}},
                   {"query"}),
      true)};
}

bool CLIHelpTool::Has(const std::string& name) { return name == "cli_help"; }

std::optional<ToolEffects> CLIHelpTool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return ToolEffects::None();
}

// The arguments stay unnamed because the answer does not depend on them: whatever the query says,
// the whole reference comes back.
base::Result<Json> CLIHelpTool::Exec(const std::string& name, Json /*args*/) {
  if (name != "cli_help") return base::Fail("unknown tool: {}", name);
  return Json{{"reference", std::string(kReference)}};
}

}  // namespace vorlan::tools::clihelp
