#include "agent/window_decode.h"
#include "agent/agent.h"
