#include "agent/deferred_tools.h"
#include "agent/agent.h"
