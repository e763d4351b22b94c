// The tool inventory: which tools an agent offers its model and which of
// them are loaded on demand, as the desktop shows it for a thread. The
// inventory is read from the agent's request lists (ToolSets::Inventory,
// agent/tool_sets_inventory.cc) and changes nothing, not even the tool group
// a folded request would expand next.
#pragma once

#include <string>

#include "base/json.h"

namespace vorlan::agent {

struct ToolInventoryEntry {
  std::string Name;
  // Offered through the provider's tool search, loaded on demand.
  bool Deferred = false;
  // A deferred tool whose stub the request carries (the load_tools route).
  bool Preloaded = false;

  // {"name", "deferred", "preloaded"}, the flags left out when false.
  base::OrderedJson ToJSON() const;

  bool operator==(const ToolInventoryEntry&) const = default;
};

}  // namespace vorlan::agent
