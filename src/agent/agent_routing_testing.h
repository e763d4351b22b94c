// Test access to what a model switch renews in an Agent; the loopback
// stand-ins of the three inference routes and their sign-ins come from model
// access's test helpers. Only tests include this.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/model_choice_testing.h"
#include "agent/plan_mode_testing.h"
#include "agent/agent_test_home.h"
#include "agent/model/model_testing.h"
#include "agent/session_controls_testing.h"

namespace vorlan::agent {

// What a model switch renews, through the session-controls door and model
// access's interface.
struct Routing {
  static std::shared_ptr<ResponsesClient> defaultClient(Agent& a) { return a.Models().Clients().gateway; }
  static auto& model(Agent& a) { return ModelChoiceTestAccess::model(a.Choice()); }
  static auto& modelSelectionID(Agent& a) { return ModelChoiceTestAccess::selectionID(a.Choice()); }
  static auto& previousResponseID(Agent& a) { return SC::previousResponseID(a); }
  static auto& serverSyncedWindowSize(Agent& a) { return SC::serverSyncedWindowSize(a); }
  static auto& statefulResponsesEnabled(Agent& a) { return SC::statefulResponsesEnabled(a); }
  static auto& firstResponseTimeout(Agent& a) { return a.Models().Settings().firstResponseTimeout; }
  static auto& maxContextTokens(Agent& a) { return SC::maxContextTokens(a); }
  static auto& tokenizer(Agent& a) { return SC::tokenizer(a); }
  static auto& planFileManager(Agent& a) { return PlanModeTestAccess::planFileManager(a.Plan()); }
  static auto& planningTool(Agent& a) { return PlanModeTestAccess::planningTool(a.Plan()); }
  static auto& code2Tool(Agent& a) { return SC::code2Tool(a); }
  static auto& multistepTool(Agent& a) { return SC::multistepTool(a); }
  static auto& currentInstructions(Agent& a) { return SC::currentInstructions(a); }

  static void setModelSelection(Agent& a, const std::string& m, const std::string& s) {
    a.Choice().SetModelSelection(m, s);
  }
};

}  // namespace vorlan::agent
