/*
 * Serializes a conversation snapshot to compact JSON by appending to one string, with no document
 * tree in between. Both public methods start from stateMembers(), which returns an object still
 * open and ending in a comma. One turns that comma into the closing brace, the other keeps it as
 * the separator before the window array.
 */
#include "agent/window/window_save_payload.h"

#include <fmt/format.h>

#include "base/json.h"

namespace vorlan::agent {

namespace {

// The key is written unescaped, so it must be a literal with no quotes, backslashes or control
// characters.
void Key(std::string& out, const char* key) {
  out += '"';
  out += key;
  out += "\":";
}

void StringField(std::string& out, const char* key, const std::string& v) {
  Key(out, key);
  base::AppendGoJSONString(out, v);
  out += ',';
}

}  // namespace

std::string WindowSavePayload::MarshalStateJSON() const {
  std::string out = stateMembers();
  // Overwrites the trailing comma: a text ending in "systemPromptID":"p", ends in
  // "systemPromptID":"p"} instead. This relies on stateMembers() ending every member, the last
  // included, with a comma.
  out.back() = '}';
  return out;
}

std::string WindowSavePayload::MarshalJSON() const {
  std::string out = stateMembers();
  Key(out, "window");
  out += '[';
  // An empty window still yields "window":[].
  for (size_t i = 0; i < Window.size(); ++i) {
    if (i > 0) out += ',';
    out += Window[i].JSON();
  }
  out += "]}";
  return out;
}

// Every member but the window, each followed by a comma.
std::string WindowSavePayload::stateMembers() const {
  std::string out = "{";
  Key(out, "turn");
  fmt::format_to(std::back_inserter(out), "{},", Turn);
  Key(out, "turns_since_compaction");
  fmt::format_to(std::back_inserter(out), "{},", TurnsSinceCompaction);
  StringField(out, "model", Model);
  if (!ModelSelectionID.empty()) StringField(out, "model_selection_id", ModelSelectionID);
  Key(out, "inPlanMode");
  out += InPlanMode ? "true," : "false,";
  StringField(out, "systemPromptID", SystemPromptID);
  if (!SessionTitle.empty()) StringField(out, "sessionTitle", SessionTitle);
  if (!PlanContent.empty()) StringField(out, "planContent", PlanContent);
  if (!CurrentPlanFile.empty()) StringField(out, "currentPlanFile", CurrentPlanFile);
  if (!PreviousResponseID.empty()) StringField(out, "previous_response_id", PreviousResponseID);
  // Only zero is left out; a negative count would be written.
  if (ServerSyncedWindowSize != 0) {
    Key(out, "server_synced_window_size");
    fmt::format_to(std::back_inserter(out), "{},", ServerSyncedWindowSize);
  }
  if (!PreviousResponseIDBeforeSnapshot.empty()) {
    StringField(out, "previous_response_id_before_snapshot", PreviousResponseIDBeforeSnapshot);
  }
  if (!LoadedToolNames.empty()) {
    Key(out, "loaded_tool_names");
    out += '[';
    for (size_t i = 0; i < LoadedToolNames.size(); ++i) {
      if (i > 0) out += ',';
      base::AppendGoJSONString(out, LoadedToolNames[i]);
    }
    // The comma after the bracket keeps the ending both callers depend on.
    out += "],";
  }
  if (ContextTokens != 0) {
    Key(out, "context_tokens");
    fmt::format_to(std::back_inserter(out), "{},", ContextTokens);
  }
  return out;
}

}  // namespace vorlan::agent
