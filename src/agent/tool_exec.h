// Running one tool call, and what travels back from it.
//
// The ToolExecutor (tool_executor.h) finds the tool that answers to a call's
// name (first Has wins, over a copy of the tool list taken under its read
// lock), prepares it for this call (the call's context inside an
// "agent.tool.call" span, nudge queueing, nudge interruption, terminal
// streaming), hands it a private shallow copy of the arguments and runs it
// (ExecWithMetadata with the call's ID when the tool offers it): ExecCall,
// ExecTool and execMatchedTool there; this header
// holds the records and free functions around them: the text the model
// reads for a result (FormatResultForModel's answer), the gate outcome
// the confirmation and external-access gates give, and the window item that
// carries a result.
//
// Threads: several calls, also of one tool value, may run at once on
// separate worker threads. The engine sets a call's context on the thread
// that then runs it (tools::ToolBase keeps it per thread) and takes no lock
// around the setters; a C++ exception escaping a tool is caught and becomes
// that call's error. The free functions here are pure.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/window/window_items.h"
#include "base/json.h"

namespace vorlan::tools {
class Tool;
}
namespace vorlan::context {
class AppContext;
}

namespace vorlan::agent {

// The text the model reads for one result and the data published with it
// in "tool_result" (null when there is none: a failed call).
struct FormattedToolResult {
  std::string text;
  base::Json data;
};

// What a gate decided about one call. A refused call carries the text the
// model reads and the window item that answers the call.
struct GateOutcome {
  bool approved = false;
  bool cancelled = false;  // the wait ended without an answer
  std::string text;
  WindowItem item;
  // External-access gate: the asked paths the answer approved for this call.
  std::vector<std::string> approvedPaths;
};

inline constexpr const char* kPermissionDeniedMessage =
    "Screen recording permission denied. Screenshot tools have been disabled for this session. Please grant "
    "permission in System Settings > Privacy & Security > Screen Recording, then start a new session.";
inline constexpr const char* kToolRejectedMessage = "Tool execution was rejected by user";
inline constexpr const char* kExternalAccessRejectedMessage = "External file access was rejected by user";
inline constexpr const char* kNotExecutedAfterRejection =
    "[not executed: a later tool call in the same batch was rejected]";

// A custom call: {"call_id", "output", "type": "custom_tool_call_output"} in
// that order, kept verbatim; any other call: a "function_call_output" item.
// Both carry the call's CallID.
WindowItem makeToolCallOutputItem(const ToolCall& call, std::string_view output);

// The trimmed "name" of a response output item read as a function call;
// empty when the item does not parse or has no text name.
std::string extractToolCallName(std::string_view outputItemJSON);

// The text of a refusal map ("rejected", "blocked", "permission_denied") as
// the model reads it: the map's JSON, keys in byte order.
std::string formatRefusal(const base::Json& refusal);

// The most of one cut result kept for paging; the note says when a result
// was longer.
inline constexpr size_t kMaxStoredToolResultBytes = 32 * 1024 * 1024;

// The note that ends a cut result: where the cut is and how to read on, or,
// for an agent without the paging tool, that the rest cannot be read back;
// storedBytes below wholeBytes says how much of the result paging can reach.
std::string truncatedResultNote(int64_t maxTokens, std::string_view callID, int64_t offset, bool pageable = true,
                                size_t storedBytes = 0, size_t wholeBytes = 0);

// Where a page or cut of s that starts at from and may end at most at end
// finishes. Cuts count bytes but never split a UTF-8 character: the end is
// moved back off a character's continuation bytes, then to just after the
// last line feed of the page when that lies past the page's first byte (a
// page) or past half of the cut (a budget cut, from 0).
enum class LineFeedRule { kPastFirstByte, kPastHalf };
size_t cutPoint(std::string_view s, size_t from, size_t end, LineFeedRule rule);

// The folder of the session's result files (tools/readtoolresult): "" when
// the context names no session folder (no id, an id that is no folder
// name, no start time), and cut results are then kept in memory only.
std::string toolResultsFolder(const context::AppContext* app);

// Whether name is one of the edit tools, whose result data is the content
// they wrote (the checkpoints and the diff read it as written).
bool isCodeEditName(const std::string& name);

// Whether one of the tools answers to name.
bool offersTool(const std::vector<std::shared_ptr<tools::Tool>>& tools, std::string_view name);

}  // namespace vorlan::agent
