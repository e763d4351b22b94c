/*
 * Checks which client a model's requests reach, the model id they carry and the first-response
 * limit, against fake servers. Each test prepares a home with its config and tokens, then builds
 * the access, since the clients depend on what the home holds at that point. After that it changes
 * the session's model, selection or training model in place, and the next routing call sees the
 * change without a rebuild. Requests are proved by the counts the fakes keep, other routes by
 * comparing client pointers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "agent/model/model_testing.h"
#include "base/clock.h"

namespace vorlan::agent {
namespace {

// Model access whose home holds a gateway key (and whatever else the test
// wrote), its clients built.
std::unique_ptr<RoutedAccess> SignedInRoutes(const ModelHome& home, RouteFakes& fakes) {
  home.AuthJSON(R"({"token": "tok-gw"})");
  auto r = std::make_unique<RoutedAccess>(home, fakes.gateway.base_url());
  r->Build();
  return r;
}

// ---- routing ----

TEST(ModelRouting, SubscriptionServesSideRequestsOfOtherModelsOnly) {
  RouteFakes fakes;
  ModelHome home;
  home.ConfigToml(kOAuthConfig);
  WriteOpenAITokens(home.VorlanDir(), "oa-access", base::RealClock()->Now() + std::chrono::hours(2));
  auto r = SignedInRoutes(home, fakes);
  ModelAccess& access = r->access;
  // Stops the test here if the subscription client was not built; the routing checks below would
  // otherwise compare against null.
  ASSERT_NE(access.Clients().chatgpt, nullptr);

  // With a Claude model current, "gpt-5.4" counts as a side request, so the OAuth config and the
  // model's own name decide its route, not the "vorlan:" selection.
  r->session.model = "claude-sonnet-4-6-1m";
  r->session.selectionID = "vorlan:claude-sonnet-4-6-1m";
  fakes.chatgpt.Push(testing::ResponsesStream("resp_side").Created().Completed());
  SendThrough(*access.ClientForModel("gpt-5.4"), "gpt-5.4");
  EXPECT_EQ(fakes.chatgpt.Requests().size(), 1u);
  EXPECT_EQ(fakes.gateway.Requests().size(), 0u);

  // The current model follows its selection: a managed one goes to the gateway.
  r->session.model = "gpt-5.4";
  r->session.selectionID = "vorlan:gpt-5.4";
  fakes.gateway.Push(testing::ResponsesStream("resp_gw").Created().Completed());
  SendThrough(*access.ClientForModel("gpt-5.4"), "gpt-5.4");
  EXPECT_EQ(fakes.gateway.Requests().size(), 1u);
  // The counts add up over the test: this one is still the side request from above, so the second
  // send did not reach the subscription.
  EXPECT_EQ(fakes.chatgpt.Requests().size(), 1u);

  r->session.selectionID = "chatgpt:gpt-5.4";
  // Case and outer spaces are ignored when matching the current model, so this name still follows
  // the "chatgpt:" selection.
  EXPECT_EQ(access.ClientForModel(" GPT-5.4 "), access.Clients().chatgpt);
  // Not a model the subscription serves.
  EXPECT_EQ(access.ClientForModel("claude-sonnet-4-6"), access.Clients().gateway);
}

TEST(ModelRouting, CopilotModelsWithoutTokensGoToTheGateway) {
  RouteFakes fakes;
  ModelHome home;
  auto r = SignedInRoutes(home, fakes);
  ASSERT_EQ(r->access.Clients().copilot, nullptr);
  fakes.gateway.Push(testing::ResponsesStream("resp_gw").Created().Completed());
  SendThrough(*r->access.ClientForModel("copilot-gpt-4.1"), "copilot-gpt-4.1");
  EXPECT_EQ(fakes.gateway.Requests().size(), 1u);

  // The first access was built without these tokens and has no Copilot client, so a second one is
  // built from the same home.
  WriteCopilotTokens(home.VorlanDir(), "gho", "cop");
  auto withTokens = SignedInRoutes(home, fakes);
  EXPECT_EQ(withTokens->access.ClientForModel(" Copilot-gpt-4.1"), withTokens->access.Clients().copilot);
}

TEST(ModelRouting, RequestModelIDPerRoute) {
  RouteFakes fakes;
  ModelHome home;
  home.ConfigToml(kOAuthConfig);
  WriteOpenAITokens(home.VorlanDir(), "oa-access", base::RealClock()->Now() + std::chrono::hours(2));
  auto r = SignedInRoutes(home, fakes);
  ModelAccess& access = r->access;

  // On the gateway the alias goes out as it is.
  r->session.model = "codex";
  r->session.selectionID = "vorlan:gpt-5.3-codex";
  EXPECT_EQ(access.RequestModelID("codex"), "codex");
  EXPECT_EQ(access.RequestModelID("gpt-5.4-1m"), "gpt-5.4-1m");
  // On the subscription route the catalogue's provider id does.
  r->session.selectionID = "chatgpt:gpt-5.3-codex";
  EXPECT_EQ(access.RequestModelID("codex"), "gpt-5.3-codex");
  // Training mode sends the current model under its training id.
  r->session.trainingModel = "ft:trained-1";
  // " Codex " matches the current "codex" once normalized and gets the training id; the next name
  // does not match and goes out unchanged.
  EXPECT_EQ(access.RequestModelID(" Codex "), "ft:trained-1");
  EXPECT_EQ(access.RequestModelID("gpt-5.4-1m"), "gpt-5.4-1m");
}

TEST(ModelRouting, FirstResponseLimitFollowsTheModel) {
  RouteFakes fakes;
  ModelHome home;
  auto r = SignedInRoutes(home, fakes);
  // The pairs rest on a base limit of 10 s: Gemini doubles it, both strider names are raised to
  // 720 s, and other models keep it.
  for (auto [m, seconds] : {std::pair<const char*, int>{"Gemini-3.1-Pro", 20},
                            {" vexil-strider ", 720},
                            {"vorlan-vexil-strider", 720},
                            {"gpt-5.4", 10}}) {
    r->session.model = m;
    r->session.selectionID = "";
    r->access.FollowModel();
    EXPECT_EQ(r->access.Settings().firstResponseTimeout, std::chrono::seconds(seconds)) << m;
  }
  EXPECT_TRUE(isVexilStriderModel(" VEXIL-STRIDER "));
  EXPECT_FALSE(isVexilStriderModel("vexil"));
}

}  // namespace
}  // namespace vorlan::agent
