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

namespace vorlan::agent {

template <typename Tag>
struct AgentAccess;

struct RoutingTag {};

template <>
struct AgentAccess<RoutingTag> {
  static std::shared_ptr<ResponsesClient> defaultClient(Agent& a) { return a.models.Clients().gateway; }
  static auto& model(Agent& a) { return ModelChoiceTestAccess::model(a.Choice()); }
  static auto& modelSelectionID(Agent& a) { return ModelChoiceTestAccess::selectionID(a.Choice()); }
  static auto& previousResponseID(Agent& a) { return a.previousResponseID; }
  static auto& serverSyncedWindowSize(Agent& a) { return a.serverSyncedWindowSize; }
  static auto& statefulResponsesEnabled(Agent& a) { return a.statefulResponsesEnabled; }
  static auto& firstResponseTimeout(Agent& a) { return a.models.Settings().firstResponseTimeout; }
  static auto& maxContextTokens(Agent& a) { return a.settings.maxContextTokens; }
  static auto& tokenizer(Agent& a) { return a.tokenizer; }
  static auto& planFileManager(Agent& a) { return PlanModeTestAccess::planFileManager(a.Plan()); }
  static auto& planningTool(Agent& a) { return PlanModeTestAccess::planningTool(a.Plan()); }
  static auto& code2Tool(Agent& a) { return a.code2Tool; }
  static auto& multistepTool(Agent& a) { return a.multistepTool; }
  static auto& currentInstructions(Agent& a) { return a.currentInstructions; }

  static void setModelSelection(Agent& a, const std::string& m, const std::string& s) {
    a.Choice().SetModelSelection(m, s);
  }
};
using Routing = AgentAccess<RoutingTag>;

}  // namespace vorlan::agent
