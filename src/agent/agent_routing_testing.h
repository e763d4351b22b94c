// Test access to the routing fields and methods of an Agent, and loopback
// stand-ins of the three inference routes: the gateway ("/v1"), the Copilot
// proxy below it ("/v1/copilot") and the ChatGPT backend
// ("/backend-api/codex", the Codex base setting pointed at it). Only tests
// include this.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_test_home.h"
#include "agent/model/responses_client.h"
#include "base/context.h"
#include "buildsettings/buildsettings.h"
#include "copilot/copilot.h"
#include "openai/openai.h"
#include "responses/responses.h"
#include "testing/responses_fake.h"

namespace vorlan::agent {

template <typename Tag>
struct AgentAccess;

struct RoutingTag {};

template <>
struct AgentAccess<RoutingTag> {
  static std::shared_ptr<ResponsesClient> defaultClient(Agent& a) { return a.models.Clients().gateway; }
  static std::shared_ptr<ResponsesClient> codexClient(Agent& a) { return a.models.Clients().chatgpt; }
  static std::shared_ptr<ResponsesClient> copilotClient(Agent& a) { return a.models.Clients().copilot; }
  static auto& authError(Agent& a) { return a.authError; }
  static bool skipInference(Agent& a) { return a.skipInference; }
  static auto& model(Agent& a) { return a.model; }
  static auto& modelSelectionID(Agent& a) { return a.modelSelectionID; }
  static auto& previousResponseID(Agent& a) { return a.previousResponseID; }
  static auto& serverSyncedWindowSize(Agent& a) { return a.serverSyncedWindowSize; }
  static auto& statefulResponsesEnabled(Agent& a) { return a.statefulResponsesEnabled; }
  static auto& firstResponseTimeout(Agent& a) { return a.models.Settings().firstResponseTimeout; }
  static auto& maxContextTokens(Agent& a) { return a.maxContextTokens; }
  static auto& tokenizer(Agent& a) { return a.tokenizer; }
  static auto& planFileManager(Agent& a) { return a.planFileManager; }
  static auto& planningTool(Agent& a) { return a.planningTool; }
  static auto& code2Tool(Agent& a) { return a.code2Tool; }
  static auto& multistepTool(Agent& a) { return a.multistepTool; }
  static auto& currentInstructions(Agent& a) { return a.currentInstructions; }
  static auto& trainingMode(Agent& a) { return a.trainingMode; }
  static auto& trainingInferenceModel(Agent& a) { return a.trainingInferenceModel; }
  static auto& inferenceMode(Agent& a) { return a.inferenceMode; }
  static auto& submitter(Agent& a) { return a.submitter; }
  static auto& cfg(Agent& a) { return a.cfg; }
  static auto& tools(Agent& a) { return a.tools; }
  static auto& upstreamBaseURL(Agent& a) { return a.upstreamBaseURL; }
  static auto& providerContext(Agent& a) { return a.providerContext; }

  static void setModelSelection(Agent& a, const std::string& m, const std::string& s) { a.setModelSelection(m, s); }
  static std::shared_ptr<ResponsesClient> clientForModel(Agent& a, const std::string& m) { return a.clientForModel(m); }
  static std::string requestModelID(Agent& a, const std::string& m) { return a.requestModelID(m); }
  static bool shouldUsePriorityServiceTier(Agent& a, const std::string& m) { return a.shouldUsePriorityServiceTier(m); }
  static http::transport::RequestOptions tagOptions(Agent& a, const std::vector<std::string>& extra) {
    return a.vorlanTagRequestOptionsWithTags(extra);
  }
  static http::transport::RequestOptions applyTracking(Agent& a, const std::string& m, responses::CreateRequest& req,
                                                       const std::string& feature,
                                                       const std::vector<std::string>& extra) {
    return a.applyRequestTrackingWithTags(m, req, feature, extra);
  }
};
using Routing = AgentAccess<RoutingTag>;

// The three route stand-ins on loopback, each checking call/output pairing.
class RouteFakes {
 public:
  RouteFakes()
      : gateway([](const std::string& v) { ADD_FAILURE() << "gateway: " << v; }, "/v1"),
        copilot([](const std::string& v) { ADD_FAILURE() << "copilot: " << v; }, "/v1/copilot", gateway),
        chatgpt([](const std::string& v) { ADD_FAILURE() << "chatgpt: " << v; }, "/backend-api/codex") {
    EXPECT_TRUE(gateway.Start().has_value());
    EXPECT_TRUE(copilot.Start().has_value());
    EXPECT_TRUE(chatgpt.Start().has_value());
    codexBase = std::make_unique<buildsettings::ScopedSetting>(buildsettings::Setting::kCodexBaseURL,
                                                               chatgpt.base_url());
  }

  testing::ResponsesFake gateway;
  testing::ResponsesFake copilot;
  testing::ResponsesFake chatgpt;
  std::unique_ptr<buildsettings::ScopedSetting> codexBase;
};

// Subscription credentials in the fake home.
inline void WriteOpenAITokens(const FakeHome& home, const std::string& access, base::TimePoint expiry,
                              const std::string& accountID = "acct-7") {
  openai::OAuthTokens t;
  t.AccessToken = access;
  t.RefreshToken = "refresh-1";
  t.Expiry = expiry;
  t.AccountID = accountID;
  home.Write(home.vorlanDir() + "/auth.openai.json", openai::MarshalTokens(t));
}
inline void WriteCopilotTokens(const FakeHome& home, const std::string& access, const std::string& copilotToken) {
  copilot::CopilotTokens t;
  t.AccessToken = access;
  t.CopilotToken = copilotToken;
  home.Write(home.vorlanDir() + "/auth.copilot.json", copilot::MarshalTokens(t));
}
inline constexpr const char* kOAuthConfig =
    "[auth.openai]\nauth_method = \"oauth\"\n[config]\nlogged_in_with_openai = true\n";

// One streamed request through a client, read to its end; the fake must
// have a reply pushed for it.
inline void SendThrough(const responses::Client& client, const std::string& model,
                        const http::transport::RequestOptions& opts = {},
                        const responses::CreateRequest* given = nullptr) {
  responses::CreateRequest req;
  if (given) req = *given;
  req.model = model;
  req.input_text = "hi";
  auto stream = client.NewStreaming(base::Context::Background(), req, opts);
  ASSERT_TRUE(stream.has_value()) << stream.error().Message();
  while ((*stream)->Next()) {
  }
  EXPECT_FALSE((*stream)->Err().has_value()) << (*stream)->Err()->Message();
}

}  // namespace vorlan::agent
