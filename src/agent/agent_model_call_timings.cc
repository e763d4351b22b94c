// The option that shortens the model call's watchdogs and backoff.
#include "agent/agent.h"

namespace vorlan::agent {

Option WithModelCallTimings(ModelCallTimings timings) {
  return [timings](Agent& a) {
    if (timings.idleStreamLimit) a.idleStreamLimit = *timings.idleStreamLimit;
    if (timings.idleStreamTick) a.idleStreamTick = *timings.idleStreamTick;
    // New derives the effective limit from the base after the options run,
    // and a model switch derives it again, so the base is what is set.
    if (timings.firstResponseTimeout) {
      a.baseFirstResponseTimeout = *timings.firstResponseTimeout;
      a.firstResponseTimeout = *timings.firstResponseTimeout;
    }
    if (timings.rateLimit) a.rateLimitConfig = *timings.rateLimit;
  };
}

}  // namespace vorlan::agent
