// The persisted snapshot of an agent's conversation: the window with the
// state a reloaded thread needs (turn counters, model, plan mode, prompt id,
// title, plan, server-side response state, tools loaded by tool search).
//
// Session files store it and the "windowSave", "sync_api_session" and
// "compaction_snapshot" stream events carry it. A payload is a plain value;
// once published it is shared read-only (std::shared_ptr<const ...>), so it
// may be read from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/window/window_items.h"
#include "base/error.h"

namespace vorlan::agent {

struct WindowSavePayload {
  int64_t Turn = 0;                  // "turn"
  int64_t TurnsSinceCompaction = 0;  // "turns_since_compaction"
  std::string Model;                 // "model"
  std::string ModelSelectionID;      // "model_selection_id", left out when empty
  bool InPlanMode = false;           // "inPlanMode"
  std::string SystemPromptID;        // "systemPromptID"
  std::string SessionTitle;          // "sessionTitle", left out when empty
  std::string PlanContent;           // "planContent", left out when empty
  std::string CurrentPlanFile;       // "currentPlanFile", left out when empty
  std::string PreviousResponseID;    // "previous_response_id", left out when empty
  int64_t ServerSyncedWindowSize = 0;            // "server_synced_window_size", left out when 0
  std::string PreviousResponseIDBeforeSnapshot;  // "previous_response_id_before_snapshot", left out when empty
  std::vector<std::string> LoadedToolNames;      // "loaded_tool_names", left out when empty
  int64_t ContextTokens = 0;  // "context_tokens": the window's last counted size, left out when 0
  agent::Window Window;                          // "window"

  // One compact JSON object, keys in the order above, as Go's encoder writes
  // it; each window item is written as its own bytes, never re-encoded.
  std::string MarshalJSON() const;
  // The same object without "window": the state beside the window.
  std::string MarshalStateJSON() const;

 private:
  std::string stateMembers() const;
};

}  // namespace vorlan::agent
