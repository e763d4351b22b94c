#include "agent/window_ops.h"
#include "agent/agent.h"
