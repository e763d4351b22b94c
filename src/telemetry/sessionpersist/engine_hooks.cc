// Where the debug transcript, the remote session sync and the upload of
// exported artifacts join the engine. Those features are not built yet, so
// each point does nothing; the engine already calls them at the moments
// they need.
#include "telemetry/sessionpersist/internal.h"

namespace vorlan::telemetry::sessionpersist {

void Engine::writeDebugTranscript(const std::string&, const agent::WindowSavePayload&) {}

}  // namespace vorlan::telemetry::sessionpersist
