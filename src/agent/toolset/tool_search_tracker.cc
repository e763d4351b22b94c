/*
 * Follows provider tool searches through a response and gives each a timeline id that its later
 * items can be traced back to. registerCall records the id under the call id, in the set of known
 * ids and in a queue of open searches. resolveCall only reads the first two, while matchOutput
 * also takes an entry off the queue and attaches a summary of the loaded tools. The JSON helpers
 * turn missing or mistyped members into empty values, so malformed items fall through to the
 * fallbacks.
 */
#include "agent/toolset/tool_search_tracker.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/gostr.h"

namespace vorlan::agent {

namespace {

// A member's text; anything that is not a string reads as empty, as the
// client library leaves a mistyped field at its zero value.
std::string Text(const base::Json& item, const char* key) {
  if (!item.is_object()) return {};
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string Trimmed(const base::Json& item, const char* key) {
  return base::TrimSpace(Text(item, key));
}

bool HasType(const base::Json& item, std::string_view type) { return Text(item, "type") == type; }

// The pointer refers into the item and is valid only as long as the item is neither changed nor
// destroyed.
const base::Json* Member(const base::Json& item, const char* key) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(key);
  return it == item.end() ? nullptr : &*it;
}

}  // namespace

std::string toolSearchTimelineID(int output_index, const base::Json& item) {
  if (std::string id = Trimmed(item, "id"); !id.empty()) return id;
  if (std::string call_id = Trimmed(item, "call_id"); !call_id.empty()) return call_id;
  return fmt::format("tool_search_{}", output_index);
}

std::string toolSearchArgumentsJSON(const base::Json& arguments) {
  if (arguments.is_null() || arguments.is_discarded()) return {};
  auto text = base::MarshalGo(arguments);
  if (!text || *text == "null" || *text == "{}") return {};
  return *text;
}

std::vector<std::string> flattenToolSearchToolNames(const base::Json& tools) {
  std::vector<std::string> names;
  if (!tools.is_array()) return names;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string name) {
    // The insert copies the name, so it can still be moved into the list afterwards.
    if (name.empty() || !seen.insert(name).second) return;
    names.push_back(std::move(name));
  };
  for (const auto& entry : tools) {
    std::string name = Trimmed(entry, "name");
    if (Text(entry, "type") != "namespace") {
      add(std::move(name));
      continue;
    }
    const base::Json* inner = Member(entry, "tools");
    if (inner == nullptr || !inner->is_array() || inner->empty()) {
      add(std::move(name));
      continue;
    }
    for (const auto& tool : *inner) {
      // A namespace "git" listing "log" and "diff" gives "git.log" and "git.diff". If none of its
      // listed tools has a name, it gives nothing, not even its own name.
      std::string tool_name = Trimmed(tool, "name");
      if (tool_name.empty()) continue;
      add(name.empty() ? tool_name : base::TrimSpace(name + "." + tool_name));
    }
  }
  return names;
}

ToolSearchSummary summarizeToolSearchOutput(const base::Json& output_item) {
  static const base::Json kNoTools = base::Json::array();
  const base::Json* tools = Member(output_item, "tools");
  std::vector<std::string> names = flattenToolSearchToolNames(tools ? *tools : kNoTools);

  ToolSearchSummary summary;
  const size_t n = names.size();
  if (n == 0) {
    summary.text = "Loaded 0 tools";
  } else if (n == 1) {
    summary.text = "Loaded 1 tool: " + names[0];
  } else {
    std::string shown = names[0];
    // The text stops at three names while the record keeps them all: four names end in ", +1
    // more".
    for (size_t i = 1; i < std::min<size_t>(n, 3); ++i) shown += ", " + names[i];
    summary.text = fmt::format("Loaded {} tools: {}", n, shown);
    if (n > 3) summary.text += fmt::format(", +{} more", n - 3);
  }
  summary.record = base::Json::object();
  summary.record["execution"] = Text(output_item, "execution");
  summary.record["status"] = Text(output_item, "status");
  summary.record["loaded_tool_count"] = n;
  summary.record["loaded_tool_names"] = names;
  return summary;
}

ToolSearchRegistration ToolSearchStreamTracker::registerCall(int output_index,
                                                             const base::Json& item) {
  if (!HasType(item, kToolSearchCallType)) return {};
  std::string id = toolSearchTimelineID(output_index, item);
  registered_ids_.insert(id);
  if (std::string call_id = Trimmed(item, "call_id"); !call_id.empty()) {
    // Blank call ids are not stored, so unrelated searches without one cannot share an entry. A
    // repeated call id points to the latest registration.
    by_call_id_[call_id] = id;
  }
  pending_ids_.push_back(id);
  const base::Json* args = Member(item, "arguments");
  return {id, args ? toolSearchArgumentsJSON(*args) : std::string(), true};
}

ToolSearchResolution ToolSearchStreamTracker::resolveCall(int output_index,
                                                          const base::Json& item) {
  if (!HasType(item, kToolSearchCallType)) return {};
  // The call id goes first because the finished item may carry an id the added one lacked.
  // Registered with only call id "c1", a search has timeline id "c1"; if it finishes with id "x"
  // as well, its own timeline id would be "x", but the map still gives "c1".
  if (std::string call_id = Trimmed(item, "call_id"); !call_id.empty()) {
    if (auto it = by_call_id_.find(call_id); it != by_call_id_.end()) return {it->second, true};
  }
  std::string id = toolSearchTimelineID(output_index, item);
  if (registered_ids_.contains(id)) return {std::move(id), true};
  return {};
}

ToolSearchOutputMatch ToolSearchStreamTracker::matchOutput(int output_index,
                                                           const base::Json& item) {
  if (!HasType(item, kToolSearchOutputType)) return {};
  ToolSearchOutputMatch match;
  std::string call_id = Trimmed(item, "call_id");
  auto by_call = call_id.empty() ? by_call_id_.end() : by_call_id_.find(call_id);
  if (by_call != by_call_id_.end()) {
    match.timeline_id = by_call->second;
    match.matched = true;
    // The search must leave the queue here too, or a later output without a call id would be
    // paired with it again. One entry is removed per match, and a search already off the queue
    // still counts as matched.
    auto pos = std::find(pending_ids_.begin(), pending_ids_.end(), match.timeline_id);
    if (pos != pending_ids_.end()) pending_ids_.erase(pos);
  } else if (!pending_ids_.empty()) {
    match.timeline_id = pending_ids_.front();
    pending_ids_.erase(pending_ids_.begin());
    match.matched = true;
  } else {
    match.timeline_id = toolSearchTimelineID(output_index, item);
  }
  // The summary is built even for an unmatched output, so ok can be true while matched is false.
  ToolSearchSummary summary = summarizeToolSearchOutput(item);
  match.summary_text = std::move(summary.text);
  match.summary_record = std::move(summary.record);
  match.ok = true;
  return match;
}

}  // namespace vorlan::agent
