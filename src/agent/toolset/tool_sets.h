// The fixed name tables of the tool-set controls: the tools a call must be
// confirmed for, the browser and browser-view families (whose single copy is
// tool_folding.h's), and the core tools a native tool-search request carries
// in full. Built once on first use, never changed; every function here is
// pure and safe from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorlan::agent {

// The 43 names whose calls need the user's confirmation. Besides code edits,
// desktop control and shell commands it holds the tmux terminal tools that
// type into a shell and the notebook's code execution, which would otherwise
// be a way around the shell gate.
const std::set<std::string, std::less<>>& confirmationToolNames();

// True for a name of the confirmation table, or for an "mcp_" name when the
// inference mode (any letter case, surrounding spaces ignored) is not "auto".
bool needsConfirmationName(std::string_view name, std::string_view inferenceMode);

bool isBrowserToolName(std::string_view name);      // the 22 browser names
bool isBrowserViewToolName(std::string_view name);  // the 43 browser-view names

// The 52 core tools sent in full under native tool search, in table order.
// The tool-group show tools are never sent even if a caller lists them.
const std::vector<std::string>& alwaysLoadedToolNames();
bool isAlwaysLoadedToolName(std::string_view name);

}  // namespace vorlan::agent
