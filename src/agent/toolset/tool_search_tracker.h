// Provider tool-search items followed through one response stream.
//
// Under native tool search the provider runs the search itself: the stream
// carries a "tool_search_call" output item and later a "tool_search_output"
// item. The window shows each search as a "tool_search" call, so every search
// needs one timeline id that stays the same from the call's first appearance
// to its output, and the output needs a short summary. The stream readers make
// a new, empty ToolSearchStreamTracker per model call and feed it items as
// they arrive: registerCall when an item is added, resolveCall when it is
// done, matchOutput for a finished "tool_search_output".
//
// Items are the output items' JSON as received ("type", "id", "call_id",
// "arguments", "execution", "status", "tools"); ids are compared trimmed.
//
// Threads: a tracker belongs to the one task that reads its stream and has no
// lock. The free functions are pure.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"

namespace vorlan::agent {

inline constexpr std::string_view kToolSearchCallType = "tool_search_call";
inline constexpr std::string_view kToolSearchOutputType = "tool_search_output";

// The item id, else its call id, else "tool_search_<output index>".
std::string toolSearchTimelineID(int output_index, const base::Json& item);

// The arguments as JSON text; empty when absent, not serialisable, null or {}.
std::string toolSearchArgumentsJSON(const base::Json& arguments);

// The loaded tool names of an output's "tools" list, first occurrence kept:
// a "namespace" entry gives "<namespace>.<tool>" per listed tool (the bare
// tool name when the namespace has no name), or its own name when it lists
// none; any other entry gives its name.
std::vector<std::string> flattenToolSearchToolNames(const base::Json& tools);

struct ToolSearchSummary {
  // "Loaded 0 tools", "Loaded 1 tool: a", "Loaded 5 tools: a, b, c, +2 more".
  std::string text;
  // {"execution", "status", "loaded_tool_count", "loaded_tool_names"}: the
  // result data the window shows for the search.
  base::Json record;
};

ToolSearchSummary summarizeToolSearchOutput(const base::Json& output_item);

struct ToolSearchRegistration {
  std::string timeline_id;
  std::string arguments_json;
  bool ok = false;  // the item is a "tool_search_call"
};

struct ToolSearchResolution {
  std::string timeline_id;
  bool ok = false;
};

struct ToolSearchOutputMatch {
  std::string timeline_id;
  std::string summary_text;
  base::Json summary_record;  // null unless ok
  bool matched = false;       // paired with a registered search
  bool ok = false;            // the item is a "tool_search_output"
};

class ToolSearchStreamTracker {
 public:
  // Registering the same item twice queues its timeline id twice.
  ToolSearchRegistration registerCall(int output_index, const base::Json& item);
  // The timeline id given at registration (by call id, else by the item's
  // own timeline id); not ok for an item never registered.
  ToolSearchResolution resolveCall(int output_index, const base::Json& item);
  // Pairs the output with the search of its call id, else with the oldest
  // pending search; with nothing pending it keeps its own timeline id and is
  // not matched.
  ToolSearchOutputMatch matchOutput(int output_index, const base::Json& item);

  const std::vector<std::string>& pendingIDs() const { return pending_ids_; }

 private:
  // Entries survive matches: a late resolveCall still finds its id.
  std::unordered_map<std::string, std::string> by_call_id_;
  // Oldest first.
  std::vector<std::string> pending_ids_;
  std::unordered_set<std::string> registered_ids_;
};

}  // namespace vorlan::agent
