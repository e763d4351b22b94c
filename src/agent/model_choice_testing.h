// The model choice's test door: the model, the selection and the effort
// override set without what a switch renews, the router's controller, and
// a decision applied without asking the router. Only tests include this.
#pragma once

#include <memory>
#include <string>

#include "agent/model_choice.h"

namespace vorlan::agent {

struct ModelChoiceTestAccess {
  static std::string& model(ModelChoice& c) { return c.model_; }
  static std::string& selectionID(ModelChoice& c) { return c.selectionID_; }
  static std::string& experienceMode(ModelChoice& c) { return c.experienceMode_; }
  static context::ReasoningEffort& reasoningEffortOverride(ModelChoice& c) { return c.reasoningEffortOverride_; }
  static std::string& titleModel(ModelChoice& c) { return c.titleModel_; }
  static std::shared_ptr<autoModelController>& autoModel(ModelChoice& c) { return c.autoModel_; }
  static base::Result<bool> apply(ModelChoice& c, const autoModelDecision& d, const std::string& trigger) {
    return c.applyAutoModelDecision(d.Action, d.Model, d.ReasoningEffort, trigger);
  }
};

}  // namespace vorlan::agent
