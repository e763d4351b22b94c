#include "agent/stream_telemetry.h"
#include "agent/agent.h"
