// Ghost-text prediction against a loopback gateway, with the real analytics
// consumer reporting to a loopback ingestion service.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

#include "agent/window/window_items.h"
#include "analytics/client.h"
#include "desktop/analytics/analytics.h"
#include "desktop/records/desktop_ops.h"
#include "desktop/app/settings_test_support.h"
#include "testing/http_server.h"
#include "testing/responses_fake.h"

namespace vorlan::desktop::app {
namespace {

using namespace std::chrono_literals;

// Builds a completed answer with one assistant message. The text is assigned into the parsed JSON,
// not pasted into the literal, so quotes or backslashes in it need no escaping by the caller.
nlohmann::json PredictionAnswerBody(const std::string& text) {
  auto j = nlohmann::json::parse(R"({"id":"r1","status":"completed","output":[{"type":"message","role":"assistant",
      "content":[{"type":"output_text","text":""}]}]})");
  j["output"][0]["content"][0]["text"] = text;
  return j;
}

// A runner whose conversation the test sets.
class PredictionSnapshotRunner : public SettingsCallRunner {
 public:
  // Hands out a copy of whatever the test put in window. It is never nullopt, so a default window
  // still counts as a snapshot.
  std::optional<agent::WindowSavePayload> SnapshotConversation() override { return window; }
  agent::WindowSavePayload window;
};

class PredictionRig : public SettingsRig {
 protected:
  void SetUp() override {
    SettingsRig::SetUp();
    const char* inference = std::getenv("VORLAN_DESKTOP_INFERENCE");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable. nullopt stands for "was not set", which TearDown must tell apart from a value
    // to put back.
    saved_inference_ = inference ? std::optional<std::string>(inference) : std::nullopt;
    ASSERT_TRUE(gateway_.Start());
    ::setenv("VORLAN_DESKTOP_INFERENCE", gateway_.base_url().c_str(), 1);
    SignIn();
    ASSERT_TRUE(ingest_.Start());
    // Each post gets the same 200, so a test may cause several deliveries without queuing replies
    // for them.
    ingest_.Route("POST", "/batch/").Always(testing::Reply::Json(200, {{"status", 1}}));
  }
  void TearDown() override {
    // Closed while ingest_ is still running, as the members are destroyed only after TearDown. The
    // pointer is null in tests that never call AttachConsumer.
    if (consumer_) consumer_->Close(2s);
    if (saved_inference_) ::setenv("VORLAN_DESKTOP_INFERENCE", saved_inference_->c_str(), 1);
    else ::unsetenv("VORLAN_DESKTOP_INFERENCE");
    SettingsRig::TearDown();
  }
  // Also called within a test to sign in again after the variables were removed. The token, user
  // and team are the values the request's headers and body are checked against.
  void SignIn() {
    ::setenv("VORLAN_AUTH_TOKEN", "tok-1", 1);
    ::setenv("VORLAN_AUTH_USER_ID", "user-1", 1);
    ::setenv("VORLAN_AUTH_TEAM_ID", "team-1", 1);
  }
  void AttachConsumer() {
    consumer_ = NewDesktopTelemetryConsumer(nullptr, nullptr, "0.0.15", [url = ingest_.url()](analytics::ClientOptions& o) {
      o.endpoint = url;
      // Far longer than a test takes, so the timer plays no part and the events go out when
      // Captured closes the consumer.
      o.flush_interval = 60s;
    });
    std::unique_lock lock(app_->desktopState.mu);
    app_->Lifecycle().telemetryConsumer = consumer_;
  }
  // The text-prediction events delivered (the consumer is closed first).
  std::vector<nlohmann::json> Captured() {
    // Needs AttachConsumer to have run, since consumer_ is used here without a null check.
    consumer_->Close(2s);
    std::vector<nlohmann::json> out;
    for (const auto& r : ingest_.Requests()) {
      auto body = r.JsonBody();
      if (!body) continue;
      for (const auto& e : (*body)["batch"]) {
        if (e["event"] == "desktop_text_prediction") out.push_back(e["properties"]);
      }
    }
    return out;
  }
  // Queues one reply for one request; replies are used in the order they were pushed, so a test
  // queues an answer for each call it expects to reach the gateway.
  void Answer(const std::string& text, base::Duration delay = 0s) {
    auto reply = testing::Reply::Json(200, PredictionAnswerBody(text));
    if (delay > 0s) reply.WithDelay(delay);
    gateway_.PushReply(reply);
  }
  size_t Candidates() { return app_->Predictions().Snapshot().candidates.size(); }

  // A complaint from the fake becomes a non-fatal failure of the running test, which then goes on.
  testing::ResponsesFake gateway_{[](const std::string& v) { ADD_FAILURE() << v; }};
  testing::HttpServer ingest_;
  std::shared_ptr<DesktopTelemetryConsumer> consumer_;
  std::optional<std::string> saved_inference_;
};

TEST_F(PredictionRig, WhichDraftsAskTheGateway) {
  struct Case {
    std::string draft;
    bool asks;
  };
  // One answer is enough for four drafts because only the last may ask. "Fix them" has eight
  // characters, one more than the trimmed first draft. "/plan something" is longer than both, so
  // its length cannot be why it is refused.
  Answer(" the parser tests");
  for (const auto& c : std::vector<Case>{{"  Fix the ", false},  // seven characters once trimmed
                                         {"/plan something", false},
                                         {"   ", false},
                                         {"Fix them", true}}) {
    // The fake keeps the requests of the whole test, so each case compares the count before and
    // after its own call.
    const size_t before = gateway_.Requests().size();
    auto r = app_->Predictions().GetTextPrediction(c.draft, "", "");
    EXPECT_EQ(gateway_.Requests().size() - before, c.asks ? 1u : 0u) << c.draft;
    if (!c.asks) {
      EXPECT_EQ(r.Token, "") << c.draft;
      EXPECT_EQ(r.Suggestion, "") << c.draft;
    }
  }
}

TEST_F(PredictionRig, ASuggestionCarriesTheThreadsTranscriptAndMode) {
  auto rt = AddRuntime("t1", false);
  auto runner = std::make_shared<PredictionSnapshotRunner>();
  // One earlier user message, whose text is looked for in the request's input below, shows that
  // the conversation came from this thread's runner.
  runner->window.Window = {agent::WindowItem::Built({{"role", "user"}, {"content", "earlier question"}})};
  rt->runner = runner;
  rt->profile.Mode = "plan";
  Answer(" the parser tests");
  // The spaces around the thread id must not stop the lookup of "t1", or neither the transcript
  // nor the plan mode would reach the request.
  auto r = app_->Predictions().GetTextPrediction("  Please fix  ", " t1 ", "");
  // The leading space is kept, so the suggestion can be joined straight onto the trimmed draft:
  // "Please fix" and " the parser tests".
  EXPECT_EQ(r.Suggestion, " the parser tests");
  EXPECT_TRUE(std::regex_match(r.Token, std::regex("^tp_[0-9a-z]{12}$"))) << r.Token;
  auto reqs = gateway_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].Header("Vorlan-Team-Id"), "team-1");
  EXPECT_NE(reqs[0].Header("Vorlan-Tags").find("mode:plan"), std::string::npos) << reqs[0].Header("Vorlan-Tags");
  auto body = reqs[0].JsonBody();
  ASSERT_TRUE(body);
  EXPECT_NE((*body)["input"].dump().find("earlier question"), std::string::npos);
  EXPECT_EQ((*body)["user"], "user-1");

  // A mode given wins over the thread's.
  Answer(" the parser tests");
  // The thread is still in plan mode here, so "mode:auto" can come only from the argument, which
  // is trimmed too. The last request is read because the first one is still in the list.
  app_->Predictions().GetTextPrediction("Please fix", "t1", " auto ");
  EXPECT_NE(gateway_.Requests().back().Header("Vorlan-Tags").find("mode:auto"), std::string::npos);
}

TEST_F(PredictionRig, FailuresGiveTheEmptyResult) {
  // Signed out: nothing is asked.
  for (const char* name : {"VORLAN_AUTH_TOKEN", "VORLAN_AUTH_USER_ID", "VORLAN_AUTH_TEAM_ID"}) ::unsetenv(name);
  auto out = app_->Predictions().GetTextPrediction("Please fix", "", "");
  EXPECT_EQ(out.Token, "");
  EXPECT_TRUE(gateway_.Requests().empty());
  // Without this the three calls below would stop before the gateway, and the count of three
  // requests at the end would not be met.
  SignIn();
  // A gateway error, an answer that sounds like the assistant, and one that
  // comes after the limit (shortened to 1 s). The late one would give a
  // suggestion, so its empty result shows the limit ended the wait; the cap
  // only bounds that wait.
  gateway_.PushReply(testing::Reply::Json(503, {{"error", {{"message", "busy"}}}}));
  Answer("Sure, I can do that");
  Answer(" late words", 60s);
  app_->Predictions().limit = 1s;
  // The replies are used in the order queued: 0 is the 503, 1 the assistant-like answer, 2 the
  // late one.
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto r = app_->Predictions().GetTextPrediction("Please fix", "", "");
    EXPECT_EQ(r.Token, "") << i;
    EXPECT_EQ(r.Suggestion, "") << i;
    // 30 s lies between the 1 s limit and the 60 s delay, so a slow machine still passes while
    // waiting out the whole reply fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << i;
  }
  // One request for each of the three calls, so the 503 is not retried; the signed-out call added
  // none.
  EXPECT_EQ(gateway_.Requests().size(), 3u);
  EXPECT_EQ(Candidates(), 0u);
}

TEST_F(PredictionRig, ShowAndResolveCaptureOnceInOrder) {
  AttachConsumer();
  Answer(" the parser tests");
  Answer(" the build");
  auto first = app_->Predictions().GetTextPrediction("Please fix", "", "agent");
  auto second = app_->Predictions().GetTextPrediction("Please fix up", "", "agent");
  ASSERT_FALSE(first.Token.empty());
  ASSERT_FALSE(second.Token.empty());
  EXPECT_NE(first.Token, second.Token);

  // The padded token must match the one issued. Showing moves the entry from the candidates to the
  // shown table and captures "shown".
  app_->Predictions().ShowTextPrediction(" " + first.Token + " ", 1200);
  app_->Predictions().ResolveTextPrediction(first.Token, true, "  Please fix the parser tests ");
  app_->Predictions().ResolveTextPrediction(first.Token, false, "again");  // already resolved: nothing
  app_->Predictions().ShowTextPrediction(first.Token, 5);                  // no longer a candidate: nothing
  // Resolved without being shown: dropped, nothing captured, and a later
  // show does nothing.
  app_->Predictions().ResolveTextPrediction(second.Token, false, "");
  app_->Predictions().ShowTextPrediction(second.Token, 7);
  app_->Predictions().ShowTextPrediction("tp_neverissued0", 1);
  app_->Predictions().ShowTextPrediction("  ", 1);
  {
    auto tables = app_->Predictions().Snapshot();
    EXPECT_TRUE(tables.candidates.empty());
    EXPECT_TRUE(tables.shown.empty());
  }
  auto got = Captured();
  // Eight show and resolve calls give just two events, both for the first token.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["status"], "shown");
  EXPECT_EQ(got[1]["status"], "accepted");
  for (const auto& p : got) {
    // The count stays 10 in the accepted event as well, although a longer final text was passed
    // when resolving.
    EXPECT_EQ(p["draft_chars"], 10);  // "Please fix": the first request's
    // " the parser tests" with its leading space: 1 + 3 + 1 + 6 + 1 + 5 = 17.
    EXPECT_EQ(p["suggestion_chars"], 17);
    EXPECT_EQ(p["context_window_tokens"], 1200);
    EXPECT_EQ(p["mode"], "agent");
  }
}

TEST_F(PredictionRig, WithoutAConsumerNothingIsCapturedAndTheTablesStillMove) {
  Answer(" the parser tests");
  auto r = app_->Predictions().GetTextPrediction("Please fix", "", "");
  ASSERT_FALSE(r.Token.empty());
  app_->Predictions().ShowTextPrediction(r.Token, 3);
  {
    auto tables = app_->Predictions().Snapshot();
    // The move to the shown table and the stored token count must not depend on a consumer being
    // there.
    EXPECT_EQ(tables.shown.count(r.Token), 1u);
    EXPECT_EQ(tables.shown.at(r.Token).ContextWindowTokens, 3);
  }
  app_->Predictions().ResolveTextPrediction(r.Token, false, "");
  EXPECT_TRUE(app_->Predictions().Snapshot().shown.empty());
}

TEST_F(PredictionRig, TheTablesKeepTheNewestSixtyFour) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 100; ++i) {
    // Queued inside the loop so that each request finds exactly one reply waiting.
    Answer(" the parser tests");
    auto r = app_->Predictions().GetTextPrediction("Please fix", "", "");
    ASSERT_FALSE(r.Token.empty()) << i;
    tokens.push_back(r.Token);
  }
  // Of 100 issued, the first 36 have been dropped.
  EXPECT_EQ(Candidates(), 64u);
  // The oldest is gone and behaves like an unknown token; the newest shows.
  app_->Predictions().ShowTextPrediction(tokens.front(), 1);
  app_->Predictions().ShowTextPrediction(tokens.back(), 1);
  auto tables = app_->Predictions().Snapshot();
  EXPECT_EQ(tables.shown.size(), 1u);
  EXPECT_EQ(tables.shown.count(tokens.back()), 1u);
  // Showing the newest took it out of the 64 candidates, leaving 63; showing the dropped one
  // changed nothing.
  EXPECT_EQ(tables.candidates.size(), 63u);
}

TEST(TextPredictionToken, FifteenCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = newTextPredictionToken();
    ASSERT_TRUE(t);
    EXPECT_TRUE(std::regex_match(*t, std::regex("^tp_[0-9a-z]{12}$"))) << *t;
    seen.insert(*t);
  }
  // With 36 choices in each of twelve places, a repeat among 200 random tokens is practically
  // impossible, so one would point to a broken generator.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace vorlan::desktop::app
