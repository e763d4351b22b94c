// The agent's one door to its event bus for stream events, and the small
// accounting that tells the window how full the conversation is.
//
// These are components over state the Agent record holds; each takes the
// pieces it reads as an explicit view, so the record keeps ownership and
// stays the only writer:
//  - StreamPublisher (bus, runtime context, swarm debug log) for
//    emitStreamEvent, the one publishing path; without a bus nothing is
//    published, and once the runtime context has ended nothing is delivered.
//  - ContextAccounting (window, instructions, tool-definition tokens,
//    tokenizer, context size) for the request-size estimate
//    (currentContextRequestOverheadTokens, contextRequestTokenCount,
//    emitContextWindowUpdated) and the input/output split of the window
//    (currentContextTokenTotals, emitContextTokenTotals).
//  - SeenToolCalls, the item ids whose "tool_call_start" and
//    "tool_call_complete" were published while the response streamed;
//    recordSeenToolCallEvent fills it from the stream callback and
//    backfillToolCallEvents publishes what streaming missed before a batch
//    of calls runs.
//  - ContextWindowDump for dumpContextWindow, the debug-mode "window.json"
//    in the session's plan folder (owner-only, every failure ignored).
// Without a tokenizer, counts fall back to JSON bytes / 4.
//
// Threads: emitStreamEvent may run on any task and delivers synchronously
// on it (see event_bus.h). The accounting functions only read their view;
// the caller makes sure no one writes the window meanwhile (the turn task
// owns it). SeenToolCalls belongs to the turn task alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/events/event_bus.h"
#include "agent/events/seams_startup.h"
#include "agent/events/stream_event.h"
#include "agent/toolset/tool_definition.h"
#include "agent/window/window_items.h"
#include "base/twin_file.h"
#include "base/vfs.h"
#include "context/context.h"
#include "tokenizer/tokenizer.h"

namespace vorlan::agent {

// ---- publishing ----

struct StreamPublisher {
  EventBus* bus = nullptr;                           // null: events are dropped
  const context::AppContext* app_context = nullptr;  // null: a background context
  SwarmDebugLog* swarm_debug = nullptr;              // null: swarm debugging off
};

// Publishes ev as a "stream" event under the runtime context's cancellation
// context. Sub-agent lifecycle events also go to the swarm debug log
// (category "swarm.stream", indent 1) while it is enabled.
void emitStreamEvent(const StreamPublisher& to, StreamEvent ev);

// ---- request size and window totals ----

struct ContextAccounting {
  const Window* window = nullptr;  // null reads as an empty window
  std::string_view current_instructions;
  int64_t tool_definition_tokens = 0;
  const tokenizer::Tokenizer* tokenizer = nullptr;
  int64_t max_context_tokens = 0;
};

// Tokens of the trimmed instructions plus the tool definitions' tokens.
int64_t currentContextRequestOverheadTokens(const ContextAccounting& acc);
// Tokens of items plus the overhead.
int64_t contextRequestTokenCount(const ContextAccounting& acc, const Window& items);
// "context_window_updated": the request count of the whole window against
// the context size.
void emitContextWindowUpdated(const StreamPublisher& to, const ContextAccounting& acc);

struct ContextTokenTotals {
  int64_t input = 0;
  int64_t output = 0;
};

// Input starts at the overhead. User, system and developer messages and tool
// outputs count as input; assistant messages and tool calls as output;
// reasoning, compaction and other items nowhere.
ContextTokenTotals currentContextTokenTotals(const ContextAccounting& acc);
// "context_token_totals" with those totals, which it returns (zero when
// there is no bus to publish on, as then nothing is counted).
ContextTokenTotals emitContextTokenTotals(const StreamPublisher& to, const ContextAccounting& acc);

// Each definition's JSON as a request sends it; nullopt for one that cannot
// be serialised.
std::vector<std::optional<std::string>> marshalToolDefinitions(const std::vector<ToolDefinition>& defs);

// Tokens of the definitions' JSON array; 0 without a tokenizer, for an empty
// list, or when a definition cannot be serialised.
int64_t countToolDefinitionTokens(const std::vector<ToolDefinition>& defs,
                                  const tokenizer::Tokenizer* tokenizer);
// The JSON array of the definitions that could be serialised; "" for none.
std::string toolDefinitionsArray(const std::vector<std::optional<std::string>>& texts);
// The same count of definitions already serialised (marshalToolDefinitions).
int64_t countToolDefinitionTextTokens(const std::vector<std::optional<std::string>>& texts,
                                      const tokenizer::Tokenizer* tokenizer);

// ---- tool-call catch-up ----

struct SeenToolCalls {
  std::unordered_map<std::string, std::string> starts;  // item id -> tool name
  std::unordered_map<std::string, bool> dones;          // item id -> completion published
};

// The stream callback's bookkeeping: a "tool_call_start" or
// "tool_call_complete" with a non-empty ToolCallID is remembered.
void recordSeenToolCallEvent(const StreamEvent& ev, SeenToolCalls& seen);

// For each call with a non-blank (trimmed) ID, in order: "tool_call_start"
// unless one was seen with a non-blank name, then "tool_call_complete"
// unless one was seen; each published event is recorded in seen.
void backfillToolCallEvents(const StreamPublisher& to, const std::vector<ToolCall>& calls,
                            SeenToolCalls& seen);

// ---- debug dump ----

struct PlanningToolView {
  std::string current_plan_file;
  bool in_plan_mode = false;
};

// The dump file as the last dump left it, so the next one writes only what
// changed: the fields before "window" in a slot with room to spare, and the
// items after the last one the file still holds, through a twin file (a
// reader or a kill finds the last dump or the new one, whole). Used where
// the dump lies outside the workspace on the real disk (the session
// folder); elsewhere each dump is written whole. One per agent; the turn
// task alone uses it.
struct WindowDumpFile {
  std::unique_ptr<base::TwinFile> file;
  int64_t slot = 0;               // the head's bytes, padding included
  std::vector<WindowItem> items;  // the items the file holds, in order
  std::vector<int64_t> ends;      // where the text of each ends
};

struct ContextWindowDump {
  base::FileSystem* fs = nullptr;  // the workspace file system
  std::string root;
  const context::AppContext* app_context = nullptr;  // names the session folder
  const Window* window = nullptr;
  int64_t turns = 0;  // since the last compaction
  std::string model;
  bool in_plan_mode = false;
  std::string system_prompt_id;
  std::string plan_content;
  std::optional<PlanningToolView> planning_tool;  // none: "" and false
  WindowDumpFile* file = nullptr;                 // none: each dump written whole
};

// Writes {"currentPlanFile", "inPlanMode", "model", "planContent",
// "planningToolMode", "systemPromptID", "tools", "turn",
// "turns_since_compaction", "window"} (sorted, two-space indent) as
// "window.json" in the plan folder, mode 0600, replacing an earlier dump;
// the items are written one at a time, never held twice over; with a dump
// file, only what changed since the last dump (the top level's line before
// "window" then ends in spaces that leave room for its fields to grow).
// Every failure is ignored.
void dumpContextWindow(const ContextWindowDump& state, const std::vector<ToolDefinition>& defs,
                       int64_t turn);

}  // namespace vorlan::agent
