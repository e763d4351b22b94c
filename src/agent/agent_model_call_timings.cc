// The option that shortens the model call's watchdogs and backoff.
#include "agent/agent.h"

namespace vorlan::agent {

Option WithModelCallTimings(ModelCallTimings timings) {
  return [timings](Agent& a) {
    ModelCallSettings& settings = a.models.Settings();
    if (timings.idleStreamLimit) settings.idleStreamLimit = *timings.idleStreamLimit;
    if (timings.idleStreamTick) settings.idleStreamTick = *timings.idleStreamTick;
    // New derives the effective limit from the base after the options run,
    // and a model switch derives it again, so the base is what is set.
    if (timings.firstResponseTimeout) {
      settings.baseFirstResponseTimeout = *timings.firstResponseTimeout;
      settings.firstResponseTimeout = *timings.firstResponseTimeout;
    }
    if (timings.rateLimit) settings.rateLimit = *timings.rateLimit;
  };
}

}  // namespace vorlan::agent
