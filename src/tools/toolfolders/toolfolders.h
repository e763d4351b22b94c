// The six folder tools ("show_browser_tools" ... "show_lsp_tools"): each
// stands for a folded group of tools and asks the engine, through the group
// callback, to list that group in full for the next turn. The folding itself
// is the engine's.
//
// Threads: no state after construction; Exec may run on any thread. The
// callback is the engine's and guards what it records.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tools::toolfolders {

using SetExpandedGroupFunc = std::function<void(const std::string&)>;

struct Group {
  const char* tool;    // "show_os_tools"
  const char* group;   // "os"
  const char* phrase;  // the description's group phrase
};
// In the order the definitions list them.
const std::vector<Group>& Groups();

class Tool final : public tools::EffectsDeclaringTool {
 public:
  explicit Tool(SetExpandedGroupFunc setExpandedGroup);

  std::vector<ToolDefinition> Definitions() override;
  bool Has(const std::string& name) override;
  std::optional<ToolEffects> DeclaredEffects(const std::string& name) override;
  base::Result<Json> Exec(const std::string& name, Json args) override;

 private:
  SetExpandedGroupFunc setExpandedGroup_;  // may be empty
};

std::shared_ptr<Tool> New(SetExpandedGroupFunc setExpandedGroup);

}  // namespace vorlan::tools::toolfolders
