// The browser actions the browser-use agent offers the model: names,
// descriptions and parameter schemas. Decoding the model's arguments and
// their defaults belong to the action executor.
#pragma once

#include <vector>

#include "tools/tool.h"

namespace vorlan::browseruse {

// A fresh list of the 23 definitions on every call, in a fixed order
// ("search" first, "done" last); strict is left unset on all.
std::vector<tools::ToolDefinition> DefaultTools();

}  // namespace vorlan::browseruse
