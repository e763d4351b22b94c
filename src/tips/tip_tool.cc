/*
 * Offers the model two functions, one to pick a tip and one to decline, and records which it
 * chose. Definitions describes them to the model, Has and DeclaredEffects answer questions about
 * their names, and Exec turns a call into the TipDecision held in decision_. Nothing is displayed
 * here: a successful call only stores the choice, for the caller to read through Decision
 * afterwards.
 */
#include <string>
#include <vector>

#include "tips/tips.h"
#include "tools/args.h"

namespace vorlan::tips {

// The order is fixed, show_tip before no_tip, and the tests index the result by it. The limits in
// the descriptions are instructions to the model; Exec stores a confidence of 0.5 just as it
// stores 0.9.
std::vector<tools::ToolDefinition> TipTool::Definitions() {
  tools::ToolDefinition show;
  show.name = "show_tip";
  show.description =
      "Show one tip to the user. Call this ONLY when you are highly confident that the tip is relevant to what the "
      "user is doing right now and the user is not already performing the action it describes. Requirements: "
      "confidence must be at least 0.85; user_already_doing must be false; the tip must be genuinely helpful right "
      "now, not merely tangentially related.";
  show.parameters = {
      {"type", "object"},
      {"properties",
       {{"tip_id", {{"type", "string"}, {"description", "The ID of the tip to show (from the tips database)."}}},
        {"confidence",
         {{"type", "number"},
          {"description",
           "Your confidence that this tip is relevant to the user's current actions (0.0 to 1.0). Must be >= 0.85 "
           "to show."}}},
        {"user_already_doing",
         {{"type", "boolean"},
          {"description",
           "Whether the user is already performing the action described by this tip. If true, the tip will NOT be "
           "shown."}}}}},
      {"required", {"tip_id", "confidence", "user_already_doing"}},
      {"additionalProperties", false},
  };
  show.strict = false;

  tools::ToolDefinition none;
  none.name = "no_tip";
  none.description =
      "Call this when no tip is relevant to the user's current actions. This is the most common outcome.";
  // The function takes no arguments, and object() and array() give the two empty members the JSON
  // types a schema needs.
  none.parameters = {
      {"type", "object"},
      {"properties", tools::Json::object()},
      {"required", tools::Json::array()},
      {"additionalProperties", false},
  };
  none.strict = true;
  return {show, none};
}

bool TipTool::Has(const std::string& name) { return name == "show_tip" || name == "no_tip"; }

// Both functions declare no effects, since Exec changes nothing but decision_. A name this tool
// does not have gives nullopt, which is different from declaring none.
std::optional<tools::ToolEffects> TipTool::DeclaredEffects(const std::string& name) {
  if (!Has(name)) return std::nullopt;
  return tools::ToolEffects::None();
}

base::Result<tools::Json> TipTool::Exec(const std::string& name, tools::Json args) {
  if (name == "no_tip") {
    // The fields not named here take their defaults, so a tip id and confidence from an earlier
    // show_tip are wiped.
    decision_ = TipDecision{.Decided = true};
    return tools::Json{{"status", "no_tip"}};
  }
  if (name == "show_tip") {
    auto id = tools::GetStringArg(args, "tip_id", true);
    // Returns before decision_ is touched, so a missing, empty or non-text id leaves an earlier
    // choice standing.
    if (!id) return base::Fail(id.error());
    TipDecision d;
    d.TipID = *id;
    // Arguments arrive with every number a double; a caller-built map may
    // hold integers, which count as the same number.
    if (args.is_object()) {
      auto c = args.find("confidence");
      // A missing or non-numeric confidence is no error and stays 0: the text "0.99" reads as 0,
      // the integer 1 as 1.0.
      if (c != args.end() && c->is_number()) d.Confidence = c->get<double>();
      auto u = args.find("user_already_doing");
      // Only a real boolean true counts. A missing flag or the text "true" reads as false.
      d.UserAlreadyDoing = u != args.end() && u->is_boolean() && u->get<bool>();
    }
    d.Decided = true;
    decision_ = d;
    return tools::Json{{"status", "tip_selected"}, {"tip_id", d.TipID}};
  }
  return base::Fail("unknown tip tool");
}

}  // namespace vorlan::tips
