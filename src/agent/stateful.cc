#include "agent/stateful.h"
#include "agent/agent.h"
