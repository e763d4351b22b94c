// The todo tool as the rest of the agent reads it: whether its list has
// items (edit results then remind the model of the list) and the list as
// JSON text for the saved session and the compaction prompt.
//
// New sets the tool once, before any run; the reads come from the turn
// loop's task and the tool workers, and the tool guards its own list.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "tools/tool.h"

namespace vorlan::agent {

class TodoState {
 public:
  void Set(ToolPtr tool) { tool_ = std::move(tool); }
  const ToolPtr& Tool() const { return tool_; }
  // Whether the tool's list has at least one item.
  bool HasItems() const { return items().has_value(); }
  // The list as JSON text; "" when there is no tool or its list is empty.
  std::string StatusJSON() const;

 private:
  // The tool's list when it has items.
  std::optional<base::Json> items() const;

  ToolPtr tool_;
};

}  // namespace vorlan::agent
