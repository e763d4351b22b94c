// Test access to the model call's side of an Agent and an agent on a
// loopback gateway; the recorder of stream events and the requests come
// from model access's test helpers. Only tests include this.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/model_choice_testing.h"
#include "agent/agent_test_home.h"
#include "agent/defaults/defaults.h"
#include "agent/model/model_testing.h"
#include "agent/session_controls_testing.h"
#include "base/context.h"
#include "testing/responses_fake.h"

namespace vorlan::agent {

// The model call's side of an agent, through the session-controls door and
// model access's interface.
struct ModelCallPeer {
  static ModelAccess& models(Agent& a) { return a.Models(); }
  static auto& window(Agent& a) { return SC::window(a); }
  static auto& previousResponseID(Agent& a) { return SC::previousResponseID(a); }
  static auto& serverSyncedWindowSize(Agent& a) { return SC::serverSyncedWindowSize(a); }
  static auto& baseURL(Agent& a) { return SC::baseURL(a); }
  static auto& modelSelectionID(Agent& a) { return ModelChoiceTestAccess::selectionID(a.Choice()); }

  // The model call as the turn loop makes it.
  static base::Result<responses::Response> retry(Agent& a, const base::Context& ctx, const std::string& model,
                                                 const StreamCallback& cb, const responses::CreateRequest& req,
                                                 bool stateful = false) {
    return a.Models().Call(ctx, model, {}, cb, req, stateful, {});
  }
};

// A logged-in agent whose gateway is a ResponsesFake.
struct GatewayAgent {
  GatewayAgent() : fake([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }) {
    EXPECT_TRUE(fake.Start().has_value());
    home.AuthJSON(R"({"token": "tok-gw"})");
    agent = New(home.Workspace(), home.Load(), {WithBaseURL(fake.base_url()), WithSkipMCP(true)});
  }
  ~GatewayAgent() {
    if (agent) agent->Close();
  }

  FakeHome home;
  testing::ResponsesFake fake;
  AgentPtr agent;
};

}  // namespace vorlan::agent
