// Where the debug transcript, the remote session sync and the upload of
// exported artifacts join the engine. Those features are not built yet, so
// each point does nothing; the engine already calls them at the moments
// they need.
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

void Engine::writeDebugTranscript(const std::string&, const agent::WindowSavePayload&) {}

void Engine::syncRemotePersist(const agent::Shared<agent::WindowSavePayload>&, const std::string&, int64_t, int64_t,
                               int64_t) {}

void Engine::syncAPISessionProgress(const agent::Shared<agent::WindowSavePayload>&) {}

void Engine::syncRemoteCheckpoint(const agent::Shared<agent::WindowSavePayload>&, bool) {}

void Engine::syncRemoteEnd() {}

void Engine::queueExportedArtifact(const context::ExportedArtifact&) {}

void Engine::flushPendingExportedArtifacts() {}

std::pair<std::string, bool> Engine::EnsureRemoteSession() { return {"", false}; }

}  // namespace vorlan::telemetry::sessionpersist
