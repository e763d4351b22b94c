// What a tool call may do beyond reading: change files, run commands, type
// into terminals. A family declares it for each name it answers, hidden
// aliases included, by deriving from EffectsDeclaringTool; the read-only
// guard of workflow agents and manual mode's confirmations read the
// declaration rather than lists of names, so a tool added later is judged
// by what it says it does. A family that declares nothing, or a name its
// declaration does not know, counts as changing files.
//
// Threads: declarations are fixed per name; EffectsOf may be called from any
// thread at any time.
#pragma once

#include <optional>
#include <string>

#include "tools/tool.h"

namespace vorlan::tools {

struct ToolEffects {
  bool changesFiles = false;
  bool runsCommands = false;
  bool typesIntoTerminals = false;

  static constexpr ToolEffects None() { return {}; }
  static constexpr ToolEffects Files() { return {.changesFiles = true}; }
  static constexpr ToolEffects Commands() { return {.runsCommands = true}; }
  static constexpr ToolEffects Terminals() { return {.typesIntoTerminals = true}; }

  bool Any() const { return changesFiles || runsCommands || typesIntoTerminals; }
  bool operator==(const ToolEffects&) const = default;
};

class EffectsDeclaringTool : public virtual Tool {
 public:
  // The effects of a call of name; nullopt for a name the family does not
  // declare (which then counts as changing files).
  virtual std::optional<ToolEffects> DeclaredEffects(const std::string& name) = 0;
};

// The declaration of name by tool, failing closed: a null tool, a family
// without a declaration or an undeclared name all answer Files().
ToolEffects EffectsOf(Tool* tool, const std::string& name);

}  // namespace vorlan::tools
