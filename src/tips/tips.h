// Usage tips for the user and the tool through which the tip observer's
// child agent picks at most one of them.
//
// The catalogue is a constant list of rows in a fixed order (Tips), with a
// lookup by id (FindTip) over a map built once on first use; both are
// read-only afterwards and safe from any thread. FormatTipsForLLMFiltered
// renders the list the observer's prompt shows the model.
//
// A TipTool serves one evaluation: the child agent's turn loop calls Exec,
// and the observer reads Decision once that run has ended. It keeps no lock
// and is not shared between evaluations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/tool.h"
#include "tools/effects.h"

namespace vorlan::tips {

struct Tip {
  std::string_view ID;        // lower-case words joined by hyphens
  std::string_view Category;  // nav, mode, cmd, tool, skill, session, config, workflow, flag, feedback
  std::string_view Content;   // what the user is shown
  std::vector<std::string_view> Signals;  // situations the tip fits; never rendered
  bool InternalOnly = false;
};

// Every row, in catalogue order.
const std::vector<Tip>& Tips();

// The row with this id (exact match), or null.
const Tip* FindTip(std::string_view id);

// "- [ID] (Category): Content" per row, joined by line feeds with none after
// the last; internal-only rows only when includeInternal. "" for no rows.
std::string FormatTipsForLLMFiltered(bool includeInternal);

// What the model decided; Decided is set whenever it called either function.
struct TipDecision {
  std::string TipID;
  double Confidence = 0;
  bool UserAlreadyDoing = false;
  bool Decided = false;
};

// "show_tip" and "no_tip". Exec neither checks the id against the catalogue
// nor applies the confidence bar: the observer does both.
class TipTool : public tools::EffectsDeclaringTool {
 public:
  std::vector<tools::ToolDefinition> Definitions() override;
  // Each successful call replaces the stored decision, so the last call
  // counts; a show_tip whose tip_id is bad stores nothing.
  base::Result<tools::Json> Exec(const std::string& name, tools::Json args) override;
  bool Has(const std::string& name) override;
  std::optional<tools::ToolEffects> DeclaredEffects(const std::string& name) override;

  // None until one of the two functions succeeded.
  const std::optional<TipDecision>& Decision() const { return decision_; }

 private:
  std::optional<TipDecision> decision_;
};

}  // namespace vorlan::tips
