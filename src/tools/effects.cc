/*
 * Finds a tool's declaration by dynamic_cast, where a null tool and one that declares nothing both
 * give null.
 */
#include "tools/effects.h"

namespace vorlan::tools {

ToolEffects EffectsOf(Tool* tool, const std::string& name) {
  auto* declaring = dynamic_cast<EffectsDeclaringTool*>(tool);
  if (declaring == nullptr) return ToolEffects::Files();
  return declaring->DeclaredEffects(name).value_or(ToolEffects::Files());
}

}  // namespace vorlan::tools
