// The pure pieces of the turn in which the model called tools: the answer
// the agent itself gives a load_tools call in fallback mode, the file-edit
// test that decides the end-of-turn duplicate scan, and where pending
// memory snippets land among a batch's outputs.
//
// The turn itself is TurnLoop::runToolCallTurn (agent_tool_turn.cc); it runs
// on the task of the turn loop. Everything here is pure and safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/window/window_items.h"
#include "base/error.h"
#include "base/json.h"
#include "tools/tool.h"

namespace vorlan::agent {

// One definition a load_tools call found: {"name", "description",
// "parameters"}, the last two left out when empty.
struct schemaEntry {
  std::string Name;
  std::string Description;
  base::Json Parameters = base::Json::object();
};

// {"loaded_tools": [names], "schemas": [entries]}, names and entries in the
// same order.
struct loadToolsAnswer {
  std::vector<std::string> LoadedTools;
  std::vector<schemaEntry> Schemas;
};

// The definitions a search found, nameless ones skipped; a function
// definition brings its description and parameters, any other kind only its
// name.
loadToolsAnswer buildLoadToolsAnswer(const std::vector<tools::ToolDefinition>& found);
// The answer as the model reads it (Go's encoding, members in the order
// above).
std::string marshalLoadToolsAnswer(const loadToolsAnswer& answer);
// The "query" argument, read as the tools' strict decoder reads a required
// text: absent, null or not text is an error.
base::Result<std::string> loadToolsQuery(const base::Json& args);

// Whether a call edits files: "edit", "move_file", "apply_patch",
// "delete_file" or "find_replace_in_file".
bool hasPotentialFileEditToolCalls(const std::vector<ToolCall>& calls);

// The outputs with the snippets appended to the last function-call output
// (its text, "\n\n", the snippets); unchanged when the snippets are empty or
// no output is a function-call output.
Window appendMemorySnippetsToLastFunctionOutput(Window outputs, std::string_view snippets);

}  // namespace vorlan::agent
