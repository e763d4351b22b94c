// Test access to the model call's side of an Agent, an agent on a loopback
// gateway, and a recorder of the stream events a call emits. Only tests
// include this.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "agent/responses_client.h"
#include "agent/responses_ws.h"
#include "testing/responses_fake.h"

namespace vorlan::agent {

template <typename Tag>
struct AgentAccess;

struct ModelCallTag {};

template <>
struct AgentAccess<ModelCallTag> {
  static auto& rateLimitConfig(Agent& a) { return a.rateLimitConfig; }
  static auto& firstResponseTimeout(Agent& a) { return a.firstResponseTimeout; }
  static auto& disableStreaming(Agent& a) { return a.disableStreaming; }
  static auto& idleStreamLimit(Agent& a) { return a.idleStreamLimit; }
  static auto& idleStreamTick(Agent& a) { return a.idleStreamTick; }
  static auto& window(Agent& a) { return a.window; }
  static auto& previousResponseID(Agent& a) { return a.previousResponseID; }
  static auto& serverSyncedWindowSize(Agent& a) { return a.serverSyncedWindowSize; }
  static auto& responsesWebSocket(Agent& a) { return a.responsesWebSocket; }
  static auto& responsesWSSession(Agent& a) { return a.responsesWSSession; }
  static auto& baseURL(Agent& a) { return a.baseURL; }
  static auto& upstreamBaseURL(Agent& a) { return a.upstreamBaseURL; }
  static auto& providerContext(Agent& a) { return a.providerContext; }
  static auto& appContext(Agent& a) { return a.appContext; }
  static auto& modelSelectionID(Agent& a) { return a.modelSelectionID; }
  static auto& defaultClient(Agent& a) { return a.defaultClient; }
  static auto& codexClient(Agent& a) { return a.codexClient; }
  static auto& copilotClient(Agent& a) { return a.copilotClient; }

  static base::Result<responses::Response> retry(Agent& a, const base::Context& ctx, const std::string& model,
                                                 const StreamCallback& cb, const responses::CreateRequest& req,
                                                 bool stateful = false) {
    return a.runStreamingWithRetry(ctx, model, {}, cb, req, stateful, {});
  }
  static base::Result<responses::Response> attempt(Agent& a, const base::Context& ctx, const StreamCallback& cb,
                                                   const responses::CreateRequest& req) {
    return a.runResponsesCallWithFirstResponseRetry(ctx, a.defaultClient, {}, cb, req, {});
  }
  static base::Result<responses::Response> overWS(Agent& a, const base::Context& ctx,
                                                  const std::shared_ptr<ResponsesClient>& client,
                                                  const StreamCallback& cb, const responses::CreateRequest& req,
                                                  const std::vector<base::Json>& contextManagement = {}) {
    return a.runResponsesCallOverWebSocket(ctx, client, cb, contextManagement, req);
  }
  static bool shouldUseWS(Agent& a, const std::shared_ptr<ResponsesClient>& client) {
    return a.shouldUseResponsesWebSocket(client);
  }
  static base::Result<std::string> wsURL(Agent& a) { return a.responsesWebSocketURL(); }
  static base::Result<std::pair<std::string, http::transport::Headers>> connectionInfo(
      Agent& a, const std::shared_ptr<ResponsesClient>& client) {
    return a.responsesWebSocketConnectionInfo(base::Context::Background(), client);
  }
};
using ModelCallPeer = AgentAccess<ModelCallTag>;

// Stream events with the time each arrived.
struct EventLog {
  struct Entry {
    StreamEvent ev;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Entry> entries;

  StreamCallback Callback() {
    return [this](const StreamEvent& ev) { entries.push_back({ev, std::chrono::steady_clock::now()}); };
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.ev.Type);
    return out;
  }
  std::vector<const Entry*> OfType(const std::string& type) const {
    std::vector<const Entry*> out;
    for (const auto& e : entries) {
      if (e.ev.Type == type) out.push_back(&e);
    }
    return out;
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

inline responses::CreateRequest TextRequest(std::string model = "gpt-5", std::string text = "hi") {
  responses::CreateRequest req;
  req.model = std::move(model);
  req.input = {testing::Json{{"type", "message"}, {"role", "user"}, {"content", text}}.dump()};
  return req;
}

}  // namespace vorlan::agent
