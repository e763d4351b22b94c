/*
 * Checks the request tags and tracking fields on the gateway, Copilot and ChatGPT routes. The tag
 * tests apply the returned options to an empty request config and read the headers back. The
 * tracking tests look at the changed request, and the route tests also send it through a fake
 * server to compare the headers and body that arrive. Files in the model home, such as keys and
 * tokens, are written before the access is built, while session tags may change later because each
 * TagOptions call reads them again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/model/model_testing.h"
#include "agent/model/request_tags.h"
#include "base/clock.h"

namespace vorlan::agent {
namespace {

// Options are functions on a config rather than readable values, so they are applied to an empty
// one first. A missing header reads as an empty string here; use HeadersOf to tell the two apart.
std::string TagsOf(const http::transport::RequestOptions& opts) {
  http::transport::RequestConfig cfg;
  http::transport::ApplyRequestOptions(cfg, opts);
  return cfg.headers.Get("Vorlan-Tags");
}

http::transport::Headers HeadersOf(const http::transport::RequestOptions& opts) {
  http::transport::RequestConfig cfg;
  http::transport::ApplyRequestOptions(cfg, opts);
  return cfg.headers;
}

// Model access on the gateway stand-in with a key, for a session with the
// given runtime context and tags of its own.
std::unique_ptr<RoutedAccess> TaggedGateway(const ModelHome& home, RouteFakes& fakes,
                                            context::AppContextPtr app = nullptr, std::vector<std::string> tags = {}) {
  // The key file has to exist before Build, which sets up the clients from what the home holds.
  home.AuthJSON(R"({"token": "tok-gw"})");
  auto r = std::make_unique<RoutedAccess>(home, fakes.gateway.base_url());
  r->session.app = std::move(app);
  r->session.tags.tags = std::move(tags);
  r->Build();
  return r;
}

TEST(RequestTags, OrderTrimmingAndRepeats) {
  RouteFakes fakes;
  ModelHome home;
  // The blank entry must vanish without leaving an empty place between two commas, and the padded
  // " team:a " must come out trimmed.
  auto r = TaggedGateway(home, fakes, nullptr, {" team:a ", " ", "feature:memories"});
  EXPECT_EQ(TagsOf(r->access.TagOptions({})), "mode:manual,submitter:human,team:a,feature:memories");
  // A repeated tag stays at its first place.
  EXPECT_EQ(TagsOf(r->access.TagOptions({"feature:memories", " extra:1 ", "", "team:a"})),
            "mode:manual,submitter:human,team:a,feature:memories,extra:1");

  // A mode of two spaces counts as missing. Were it prefixed untrimmed, the header would start
  // with "mode:".
  r->session.tags.inferenceMode = "  ";
  r->session.tags.submitter = "";
  EXPECT_EQ(TagsOf(r->access.TagOptions({})), "team:a,feature:memories");
}

TEST(RequestTags, DefaultsWithoutAContextGiveOnlyTheTagHeader) {
  RouteFakes fakes;
  ModelHome home;
  auto r = TaggedGateway(home, fakes);
  auto headers = HeadersOf(r->access.TagOptions({}));
  // The count of one proves that no session, origin or project header slips in when the session
  // has no context.
  EXPECT_EQ(headers.All().size(), 1u);
  EXPECT_EQ(headers.Get("Vorlan-Tags"), "mode:manual,submitter:human");

  // No tag left: no tag header either.
  r->session.tags.inferenceMode = "";
  r->session.tags.submitter = "";
  EXPECT_TRUE(HeadersOf(r->access.TagOptions({})).empty());
}

TEST(RequestTags, SessionOriginAndProjectFromTheContext) {
  RouteFakes fakes;
  ModelHome home;
  auto app = context::NewContext();
  app->WithSessionID(" sess-1 ").WithProjectID(" proj-5 ").WithOrigin(" Desktop ");
  auto r = TaggedGateway(home, fakes, app);
  auto headers = HeadersOf(r->access.TagOptions({}));
  EXPECT_EQ(headers.Get("x-session-affinity"), "sess-1");
  EXPECT_EQ(headers.Get("Vorlan-Origin"), "desktop");
  EXPECT_EQ(headers.Get("Vorlan-Project-Id"), "proj-5");

  // A context without values differs from no context at all: the origin header is sent with its
  // default, while the other two stay away.
  auto blank = context::NewContext();
  auto other = TaggedGateway(home, fakes, blank);
  auto h2 = HeadersOf(other->access.TagOptions({}));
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
  ModelHome home;
  auto app = context::NewContext();
  // The padding in the user id shows that it is trimmed before it reaches the request.
  app->WithCurrentUser(context::CurrentUser{" user-3 ", "", "", ""});
  auto r = TaggedGateway(home, fakes, app, {"node:n1"});
  r->session.tags.inferenceMode = "swarm";

  responses::CreateRequest req;
  auto opts = r->access.ApplyRequestTracking("gpt-5.4", req, agentRunFeatureTag("vexil"), {});
  ASSERT_TRUE(req.store.IsSet());
  EXPECT_FALSE(req.store.Value());
  ASSERT_TRUE(req.user.IsSet());
  EXPECT_EQ(req.user.Value(), "user-3");
  ASSERT_TRUE(req.service_tier.IsSet());
  EXPECT_EQ(req.service_tier.Value(), "priority");

  fakes.gateway.Push(testing::ResponsesStream("resp_t").Created().Completed());
  // Sending the request checks what the fields look like on the wire, beyond the values set in the
  // struct.
  SendThrough(*r->access.ClientForModel("gpt-5.4"), "gpt-5.4", opts, &req);
  auto got = fakes.gateway.Requests().back();
  EXPECT_EQ(got.Header("Vorlan-Tags"), "mode:swarm,submitter:human,node:n1,feature:vexil");
  auto body = fakes.gateway.Bodies().back();
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["user"], "user-3");
  EXPECT_EQ(body["service_tier"], "priority");
}

TEST(RequestTracking, GivenFieldsStay) {
  RouteFakes fakes;
  ModelHome home;
  auto app = context::NewContext();
  app->WithCurrentUser(context::CurrentUser{"user-3", "", "", ""});
  auto r = TaggedGateway(home, fakes, app);

  responses::CreateRequest req;
  req.store.Set(true);
  req.user.Set("caller-set");
  // The empty feature tag and the ignored return value are fine here, as the test looks at the
  // body fields alone.
  r->access.ApplyRequestTracking("gpt-5.4", req, "", {});
  EXPECT_TRUE(req.store.Value());
  EXPECT_EQ(req.user.Value(), "caller-set");

  // A null store counts as unset.
  responses::CreateRequest nulled;
  nulled.store.SetNull();
  r->access.ApplyRequestTracking("gpt-5.4", nulled, "", {});
  ASSERT_TRUE(nulled.store.IsSet());
  EXPECT_FALSE(nulled.store.Value());
}

TEST(RequestTracking, CopilotModelOnTheCopilotRoute) {
  RouteFakes fakes;
  ModelHome home;
  // The tokens must be on disk before TaggedGateway builds the access; the assertion below stops
  // the test if no Copilot client came of them.
  WriteCopilotTokens(home.VorlanDir(), "gho", "cop");
  auto app = context::NewContext();
  app->WithCurrentUser(context::CurrentUser{"user-3", "", "", ""}).WithSessionID("sess-1");
  auto r = TaggedGateway(home, fakes, app);
  ASSERT_NE(r->access.Clients().copilot, nullptr);

  responses::CreateRequest req;
  // A user set beforehand shows that the direct route removes the field, where merely not filling
  // it in would leave "someone" there.
  req.user.Set("someone");
  auto opts = r->access.ApplyRequestTracking("copilot-gpt-4.1", req, "feature:agent_run", {"x"});
  EXPECT_TRUE(opts.empty());
  EXPECT_FALSE(req.user.IsSet());
  EXPECT_TRUE(req.service_tier.IsUnset());
  ASSERT_TRUE(req.store.IsSet());
  EXPECT_FALSE(req.store.Value());

  fakes.copilot.Push(testing::ResponsesStream("resp_p").Created().Completed());
  // The client is picked by the selection id, but the request goes out with the bare model name
  // "gpt-4.1".
  SendThrough(*r->access.ClientForModel("copilot-gpt-4.1"), "gpt-4.1", opts, &req);
  auto got = fakes.copilot.Requests().back();
  EXPECT_FALSE(got.headers.Has("Vorlan-Tags"));
  EXPECT_FALSE(got.headers.Has("x-session-affinity"));
  auto body = fakes.copilot.Bodies().back();
  EXPECT_FALSE(body.contains("user"));
  EXPECT_FALSE(body.contains("service_tier"));
  EXPECT_EQ(body["store"], false);

  // A "copilot:" selection id is direct even when the gateway would serve it.
  responses::CreateRequest sel;
  // Empty options prove the direct path was taken; with the gateway path the feature tag alone
  // would have given a header.
  EXPECT_TRUE(r->access.ApplyRequestTracking("copilot:gpt-5.4", sel, "feature:agent_run", {}).empty());
  EXPECT_FALSE(r->access.UsesPriorityServiceTier("copilot:gpt-5.4"));
}

TEST(RequestTracking, ChatGPTRouteGetsPriorityButNoTagsOrUser) {
  RouteFakes fakes;
  ModelHome home;
  home.ConfigToml(kOAuthConfig);
  WriteOpenAITokens(home.VorlanDir(), "oa-access", base::RealClock()->Now() + std::chrono::hours(2));
  auto app = context::NewContext();
  app->WithCurrentUser(context::CurrentUser{"user-3", "", "", ""});
  // Built by hand because TaggedGateway would write a gateway key into the home, and this test is
  // about the subscription tokens.
  auto r = std::make_unique<RoutedAccess>(home, fakes.gateway.base_url());
  r->session.app = app;
  r->Build();
  r->session.model = "gpt-5.4";
  r->session.selectionID = "chatgpt:gpt-5.4";
  // Makes sure the plain model id leads to the ChatGPT client, since the checks below would mean
  // little on another route.
  ASSERT_EQ(r->access.ClientForModel("gpt-5.4"), r->access.Clients().chatgpt);

  responses::CreateRequest req;
  auto opts = r->access.ApplyRequestTracking("gpt-5.4", req, "feature:agent_run", {});
  EXPECT_TRUE(opts.empty());
  fakes.chatgpt.Push(testing::ResponsesStream("resp_c").Created().Completed());
  SendThrough(*r->access.Clients().chatgpt, "gpt-5.4", opts, &req);
  auto got = fakes.chatgpt.Requests().back();
  EXPECT_FALSE(got.headers.Has("Vorlan-Tags"));
  auto body = fakes.chatgpt.Bodies().back();
  // Being direct does not rule out the priority tier: UsesPriorityServiceTier holds it back for
  // Copilot, not for ChatGPT.
  EXPECT_EQ(body["service_tier"], "priority");
  EXPECT_FALSE(body.contains("user"));
  EXPECT_EQ(body["store"], false);
}

}  // namespace
}  // namespace vorlan::agent
