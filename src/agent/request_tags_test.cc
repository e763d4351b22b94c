/*
 * Checks the tags, headers and body fields of model requests on the gateway, Copilot and ChatGPT
 * routes. The RequestTags tests turn the options into headers without sending anything. The
 * RequestTracking tests fill in a request, and those that send it also read back what the route's
 * fake server received, so a field lost between the two would show. Each test builds its own
 * fakes, home folder and agent, and reaches the agent's private parts through Routing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/defaults/defaults.h"
#include "agent/agent.h"
#include "agent/agent_routing_testing.h"
#include "agent/agent_test_home.h"
#include "agent/model/request_tags.h"

namespace vorlan::agent {
namespace {

// Applies the options to an empty config, so the header read back can only come from them.
std::string TagsOf(const http::transport::RequestOptions& opts) {
  http::transport::RequestConfig cfg;
  http::transport::ApplyRequestOptions(cfg, opts);
  return cfg.headers.Get("Vorlan-Tags");
}

// Gives the whole set, for tests that must show a header is absent or count what is there.
http::transport::Headers HeadersOf(const http::transport::RequestOptions& opts) {
  http::transport::RequestConfig cfg;
  http::transport::ApplyRequestOptions(cfg, opts);
  return cfg.headers;
}

// The token and the base URL point the agent at the fake gateway. The caller's options go behind
// the base URL in the list.
AgentPtr NewTaggedGatewayAgent(const FakeHome& home, RouteFakes& fakes, std::vector<Option> more = {}) {
  home.AuthJSON(R"({"token": "tok-gw"})");
  std::vector<Option> opts = {WithBaseURL(fakes.gateway.base_url())};
  opts.insert(opts.end(), more.begin(), more.end());
  return New(home.Workspace(), home.Load(), opts);
}

TEST(RequestTags, OrderTrimmingAndRepeats) {
  RouteFakes fakes;
  FakeHome home;
  // The padded tag must come out trimmed and the blank one must vanish, leaving team:a and
  // feature:memories behind the two default tags.
  auto agent = NewTaggedGatewayAgent(home, fakes, {WithRequestTrackingTags({" team:a ", " ", "feature:memories"})});
  EXPECT_EQ(TagsOf(Routing::tagOptions(*agent, {})), "mode:manual,submitter:human,team:a,feature:memories");
  // A repeated tag stays at its first place.
  EXPECT_EQ(TagsOf(Routing::tagOptions(*agent, {"feature:memories", " extra:1 ", "", "team:a"})),
            "mode:manual,submitter:human,team:a,feature:memories,extra:1");

  // One value is only spaces and the other empty; both must take their "mode:" and "submitter:"
  // prefixes away with them.
  Routing::inferenceMode(*agent) = "  ";
  Routing::submitter(*agent) = "";
  EXPECT_EQ(TagsOf(Routing::tagOptions(*agent, {})), "team:a,feature:memories");
}

TEST(RequestTags, DefaultsWithoutAContextGiveOnlyTheTagHeader) {
  RouteFakes fakes;
  FakeHome home;
  auto agent = NewTaggedGatewayAgent(home, fakes);
  auto headers = HeadersOf(Routing::tagOptions(*agent, {}));
  // The count is the real check: without an app context no session, origin or project header may
  // slip in.
  EXPECT_EQ(headers.All().size(), 1u);
  EXPECT_EQ(headers.Get("Vorlan-Tags"), "mode:manual,submitter:human");

  // No tag left: no tag header either.
  Routing::inferenceMode(*agent) = "";
  Routing::submitter(*agent) = "";
  EXPECT_TRUE(HeadersOf(Routing::tagOptions(*agent, {})).empty());
}

TEST(RequestTags, SessionOriginAndProjectFromTheContext) {
  RouteFakes fakes;
  FakeHome home;
  auto app = context::NewContext();
  // All three values are padded to show the trimming, and the origin is lowercased as well: "
  // Desktop " becomes "desktop".
  app->WithSessionID(" sess-1 ").WithProjectID(" proj-5 ").WithOrigin(" Desktop ");
  auto agent = NewTaggedGatewayAgent(home, fakes, {WithAppContext(app)});
  auto headers = HeadersOf(Routing::tagOptions(*agent, {}));
  EXPECT_EQ(headers.Get("x-session-affinity"), "sess-1");
  EXPECT_EQ(headers.Get("Vorlan-Origin"), "desktop");
  EXPECT_EQ(headers.Get("Vorlan-Project-Id"), "proj-5");

  // A context with nothing set still sends an origin, the default "cli", while the blank session
  // and project ids give no header.
  auto blank = context::NewContext();
  auto other = NewTaggedGatewayAgent(home, fakes, {WithAppContext(blank)});
  auto h2 = HeadersOf(Routing::tagOptions(*other, {}));
  EXPECT_FALSE(h2.Has("x-session-affinity"));
  EXPECT_FALSE(h2.Has("Vorlan-Project-Id"));
  EXPECT_EQ(h2.Get("Vorlan-Origin"), "cli");
}

TEST(RequestTags, TurnFeatureTag) {
  EXPECT_EQ(agentRunFeatureTag(" vexil "), "feature:vexil");
  EXPECT_EQ(agentRunFeatureTag("  "), "feature:agent_run");
}

TEST(RequestTracking, SwarmTurnOnTheGateway) {
  RouteFakes fakes;
  FakeHome home;
  auto app = context::NewContext();
  // The padded id must reach the request as "user-3".
  app->WithCurrentUser(context::CurrentUser{" user-3 ", "", "", ""});
  auto agent = NewTaggedGatewayAgent(home, fakes, {WithAppContext(app), WithRequestTrackingTags({"node:n1"})});
  Routing::inferenceMode(*agent) = "swarm";

  responses::CreateRequest req;
  // Expected tag order: the changed mode, the default submitter, the agent's node:n1, then the
  // turn's feature tag.
  auto opts = Routing::applyTracking(*agent, "gpt-5.4", req, agentRunFeatureTag("vexil"), {});
  ASSERT_TRUE(req.store.IsSet());
  EXPECT_FALSE(req.store.Value());
  ASSERT_TRUE(req.user.IsSet());
  EXPECT_EQ(req.user.Value(), "user-3");
  ASSERT_TRUE(req.service_tier.IsSet());
  EXPECT_EQ(req.service_tier.Value(), "priority");

  // The reply is queued before the request is sent. From here on the test checks what arrived at
  // the gateway, not just the request object.
  fakes.gateway.Push(testing::ResponsesStream("resp_t").Created().Completed());
  SendThrough(*Routing::clientForModel(*agent, "gpt-5.4"), "gpt-5.4", opts, &req);
  auto got = fakes.gateway.Requests().back();
  EXPECT_EQ(got.Header("Vorlan-Tags"), "mode:swarm,submitter:human,node:n1,feature:vexil");
  auto body = fakes.gateway.Bodies().back();
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["user"], "user-3");
  EXPECT_EQ(body["service_tier"], "priority");
}

TEST(RequestTracking, GivenFieldsStay) {
  RouteFakes fakes;
  FakeHome home;
  auto app = context::NewContext();
  app->WithCurrentUser(context::CurrentUser{"user-3", "", "", ""});
  auto agent = NewTaggedGatewayAgent(home, fakes, {WithAppContext(app)});

  responses::CreateRequest req;
  req.store.Set(true);
  req.user.Set("caller-set");
  // The empty feature tag is allowed and simply adds no tag; only the two preset fields matter
  // here.
  Routing::applyTracking(*agent, "gpt-5.4", req, "", {});
  EXPECT_TRUE(req.store.Value());
  EXPECT_EQ(req.user.Value(), "caller-set");

  // A null store counts as unset.
  responses::CreateRequest nulled;
  nulled.store.SetNull();
  Routing::applyTracking(*agent, "gpt-5.4", nulled, "", {});
  ASSERT_TRUE(nulled.store.IsSet());
  EXPECT_FALSE(nulled.store.Value());
}

TEST(RequestTracking, CopilotModelOnTheCopilotRoute) {
  RouteFakes fakes;
  FakeHome home;
  // Written before the agent is built; the assertion below makes sure a Copilot client came of it,
  // as the rest would prove nothing without one.
  WriteCopilotTokens(home, "gho", "cop");
  auto app = context::NewContext();
  app->WithCurrentUser(context::CurrentUser{"user-3", "", "", ""}).WithSessionID("sess-1");
  auto agent = NewTaggedGatewayAgent(home, fakes, {WithAppContext(app)});
  ASSERT_NE(Routing::copilotClient(*agent), nullptr);

  responses::CreateRequest req;
  // Set on purpose: a direct route removes even a user id the caller gave, whereas the gateway
  // keeps it, as GivenFieldsStay shows.
  req.user.Set("someone");
  auto opts = Routing::applyTracking(*agent, "copilot-gpt-4.1", req, "feature:agent_run", {"x"});
  // Neither the extra tag "x" nor the feature tag leaves a trace, since a direct route returns no
  // options at all.
  EXPECT_TRUE(opts.empty());
  EXPECT_FALSE(req.user.IsSet());
  // Stricter than a negated IsSet, which a null field would also pass.
  EXPECT_TRUE(req.service_tier.IsUnset());
  ASSERT_TRUE(req.store.IsSet());
  EXPECT_FALSE(req.store.Value());

  fakes.copilot.Push(testing::ResponsesStream("resp_p").Created().Completed());
  // The client is looked up by the selection id, but the request is sent under the bare model
  // name.
  SendThrough(*Routing::clientForModel(*agent, "copilot-gpt-4.1"), "gpt-4.1", opts, &req);
  auto got = fakes.copilot.Requests().back();
  EXPECT_FALSE(got.headers.Has("Vorlan-Tags"));
  EXPECT_FALSE(got.headers.Has("x-session-affinity"));
  auto body = fakes.copilot.Bodies().back();
  EXPECT_FALSE(body.contains("user"));
  EXPECT_FALSE(body.contains("service_tier"));
  EXPECT_EQ(body["store"], false);

  // A "copilot:" selection id is direct even when the gateway would serve it.
  responses::CreateRequest sel;
  EXPECT_TRUE(Routing::applyTracking(*agent, "copilot:gpt-5.4", sel, "feature:agent_run", {}).empty());
  EXPECT_FALSE(Routing::shouldUsePriorityServiceTier(*agent, "copilot:gpt-5.4"));
}

TEST(RequestTracking, ChatGPTRouteGetsPriorityButNoTagsOrUser) {
  RouteFakes fakes;
  FakeHome home;
  home.ConfigToml(kOAuthConfig);
  // The expiry lies two hours ahead, so the token does not run out during the test.
  WriteOpenAITokens(home, "oa-access", base::RealClock()->Now() + std::chrono::hours(2));
  auto app = context::NewContext();
  app->WithCurrentUser(context::CurrentUser{"user-3", "", "", ""});
  auto agent = New(home.Workspace(), home.Load(), {WithBaseURL(fakes.gateway.base_url()), WithAppContext(app)});
  // The selection sends the bare name "gpt-5.4" to the ChatGPT client. The assertion after it pins
  // that route, because the same name goes to the gateway in SwarmTurnOnTheGateway.
  Routing::setModelSelection(*agent, "", "chatgpt:gpt-5.4");
  ASSERT_EQ(Routing::clientForModel(*agent, "gpt-5.4"), Routing::codexClient(*agent));

  responses::CreateRequest req;
  auto opts = Routing::applyTracking(*agent, "gpt-5.4", req, "feature:agent_run", {});
  EXPECT_TRUE(opts.empty());
  fakes.chatgpt.Push(testing::ResponsesStream("resp_c").Created().Completed());
  SendThrough(*Routing::codexClient(*agent), "gpt-5.4", opts, &req);
  auto got = fakes.chatgpt.Requests().back();
  EXPECT_FALSE(got.headers.Has("Vorlan-Tags"));
  auto body = fakes.chatgpt.Bodies().back();
  // Unlike on the Copilot route, priority is kept here, though both are direct and carry neither
  // tags nor a user.
  EXPECT_EQ(body["service_tier"], "priority");
  EXPECT_FALSE(body.contains("user"));
  EXPECT_EQ(body["store"], false);
}

}  // namespace
}  // namespace vorlan::agent
