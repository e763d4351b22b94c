// Where the debug transcript, the remote session sync and the upload of
// exported artifacts join the engine. Those features are not built yet, so
// each point does nothing; the engine already calls them at the moments
// they need.
#include "telemetry/sessionpersist/internal.h"
#include "telemetry/sessionpersist/debug_transcript.h"
#include "base/gostr.h"
#include "llog/llog.h"

namespace vorlan::telemetry::sessionpersist {

// Written like every session file (0600): the window may hold what the user
// typed into secret requests.
void Engine::writeDebugTranscript(const std::string& sessionDir, const agent::WindowSavePayload& payload) {
  if (auto w = writeFileAtomic(base::PathJoin({sessionDir, kTranscriptFile}), debugTranscriptForWindowSave(payload),
                               kFileMode);
      !w) {
    llog::Infof("[sessionpersist] write transcript.txt: {}", w.error().Message());
  }
}

}  // namespace vorlan::telemetry::sessionpersist
