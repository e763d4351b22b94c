// The debug transcript beside a session's files: on a forced save in debug
// mode the engine writes transcript.txt (debug_transcript.h) next to the
// window it saved. The engine's other join points live with their features:
// the remote session sync in remote.cc, the exported-artifact upload in
// artifacts.cc.
#include "telemetry/sessionpersist/internal.h"
#include "telemetry/sessionpersist/debug_transcript.h"
#include "base/gostr.h"
#include "llog/llog.h"

namespace vorlan::telemetry::sessionpersist {

// Written like every session file (0600): the window may hold what the user
// typed into secret requests.
void Engine::writeDebugTranscript(const std::string& sessionDir, const agent::WindowSavePayload& payload) {
  // Written an item at a time, and only from the first item the file does
  // not hold yet: a long window's transcript is never held whole beside the
  // window, nor written whole again on each forced save.
  if (!transcript) transcript = std::make_unique<TranscriptFile>();
  if (auto w = writeDebugTranscriptFile(*transcript, base::PathJoin({sessionDir, kTranscriptFile}), kFileMode, payload);
      !w) {
    llog::Infof("[sessionpersist] write transcript.txt: {}", w.error().Message());
  }
}

}  // namespace vorlan::telemetry::sessionpersist
