// Window operations: clearing, popping, rolling back, loading a saved
// conversation, and the items that bridge an interruption.
#pragma once

#include <string>
#include <string_view>
#include <set>
#include <vector>

#include "agent/window_items.h"
#include "base/json.h"

namespace vorlan::agent {
}  // namespace vorlan::agent
