// What the external coding-agent turn tells the session's other listeners
// besides the ordinary stream events. Only constants; include freely.
#pragma once

namespace vorlan::agent {

// The tool name of the "tool_execution_start" and "tool_result" events the
// turn publishes for a file the external agent wrote with its own tools
// ({"file": path} as the result's data), so the session's edit record and
// checkpoints take the file in as they do for the agent's own edits.
inline constexpr const char* kExternalAgentFileWriteTool = "external_agent_file_write";

}  // namespace vorlan::agent
