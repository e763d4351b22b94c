// The events the session is saved from: "windowSave" after each step,
// "sync_api_session" while a previous response id is in force, and
// "compaction_snapshot" before a compaction replaces the window.
#include <algorithm>
#include <utility>

#include "agent/events/stream_emit.h"
#include "agent/persistence.h"
#include "agent/run_state.h"
#include "base/gostr.h"

namespace vorlan::agent {

void SessionPersistence::EmitWindowSave(int64_t turn) {
  StreamEvent ev = typedEvent(kStreamEventWindowSave);
  ev.WindowSave = Share(host_.savePayload(turn));
  host_.publish(std::move(ev));
}

void SessionPersistence::EmitSyncAPISession(int64_t turn) {
  WindowSavePayload payload = host_.savePayload(turn);
  if (base::TrimSpace(payload.PreviousResponseID).empty()) return;
  StreamEvent ev = typedEvent(kStreamEventSyncAPISession);
  ev.SyncAPISession = Share(std::move(payload));
  host_.publish(std::move(ev));
}

void SessionPersistence::EmitCompactionSnapshot(int64_t turn, const std::string& responseID) {
  host_.previousResponseIDBeforeSnapshot = responseID;
  WindowSavePayload payload = host_.savePayload(turn);
  payload.PreviousResponseID = responseID;
  payload.ServerSyncedWindowSize = 0;
  payload.PreviousResponseIDBeforeSnapshot = responseID;
  std::sort(payload.LoadedToolNames.begin(), payload.LoadedToolNames.end());
  StreamEvent ev = typedEvent(kStreamEventCompactionSnapshot);
  ev.CompactionSnapshot = Share(std::move(payload));
  host_.publish(std::move(ev));
}

}  // namespace vorlan::agent
