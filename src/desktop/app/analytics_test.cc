/*
 * Runs a real telemetry consumer against a loopback HTTP server and compares the events it posts
 * with what was fed in. IngestionFake supplies both ends: its setup function points the client at
 * the server, and its event list is read back from the recorded request bodies. The flush interval
 * is a minute, so the consumer has to be closed, directly or by the application's shutdown, before
 * the posted events are read. Key selection is checked apart from this, as plain functions without
 * a server.
 */
#include "desktop/analytics/analytics.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/events/event_bus.h"
#include "agent/events/stream_event.h"
#include "config/config.h"
#include "context/context.h"
#include "desktop/app/app.h"
#include "desktop/app/env_test_support.h"
#include "desktop/shell/recording_shell.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"
#include "textprediction/textprediction.h"

namespace vorlan::desktop::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AnalyticsKeys, OverrideThenReleaseForSemanticVersions) {
  const std::string release(analyticsReleaseKey()), other(analyticsNonReleaseKey());
  ASSERT_EQ(release.size(), 47u);
  ASSERT_EQ(other.size(), 47u);
  // The table below tells the two outcomes apart by key alone, so equal keys would make its checks
  // pass for either choice.
  EXPECT_NE(release, other);
  EXPECT_EQ(analyticsKeyOverride(), release);  // the built-in override is the release key
  struct Case {
    const char* version;
    bool semver;
  };
  for (const Case& c : {Case{"0.0.15", true}, Case{"alpha5", false}, Case{"0.0.15.1", false},
                        Case{"0.0.15-alpha.2", true}, Case{"v1.2.3+build7", true}, Case{" 1.2.3 ", true},
                        Case{"", false}, Case{"V1.2.3", false}, Case{"1..3", false}, Case{"1.2", false},
                        Case{"vv1.2.3", false}, Case{"1.2.x", false}}) {
    EXPECT_EQ(isSemver(c.version), c.semver) << c.version;
    // A blank override is passed on purpose: it counts as none, so the version decides. With the
    // default argument the built-in override would win and give the release key for "alpha5" too.
    EXPECT_EQ(selectPosthogAPIKey(c.version, "  "), c.semver ? release : other) << c.version;
    // An override that is not blank wins for each version in the table, semantic or not, and comes
    // back without its spaces.
    EXPECT_EQ(selectPosthogAPIKey(c.version, " key_x "), "key_x") << c.version;
  }
}

class IngestionFake {
 public:
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow.
  IngestionFake() {
    EXPECT_TRUE(server.Start());
    server.Route("POST", "/batch/").Always(testing::Reply::Json(200, {{"status", 1}}));
  }
  // The address is taken when Setup is called, after the constructor has started the server, and
  // is held by the returned function itself, which therefore needs no pointer to this object. The
  // server must still be up when the client delivers.
  AnalyticsClientSetup Setup() {
    return [url = server.url()](analytics::ClientOptions& o) {
      o.endpoint = url;
      // Far longer than a test takes, so what arrives was sent by closing the consumer and not by
      // the timer.
      o.flush_interval = 60s;
    };
  }
  // Every event received so far, in order.
  std::vector<nlohmann::json> Events() {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.Requests()) {
      auto body = r.JsonBody();
      // A request without a JSON body is passed over, so it shows up as missing events in the
      // caller's comparison. The rest keep request order, then order within the batch.
      if (!body) continue;
      for (const auto& e : (*body)["batch"]) out.push_back(e);
    }
    return out;
  }
  testing::HttpServer server;
};

TEST(AnalyticsConsumer, AgentEventsMapByTheTables) {
  IngestionFake fake;
  auto cfg = config::NewConfig();
  cfg->Properties->Auth.UserId = "user-7";
  cfg->Properties->Auth.TeamID = "team-9";
  auto consumer = NewDesktopTelemetryConsumer(cfg.get(), nullptr, "0.0.15", fake.Setup());
  auto bus = std::make_shared<agent::EventBus>();
  auto remove = consumer->SubscribeToAgent(bus);
  // Takes the event by value and moves that copy into the bus, so the caller's object stays
  // usable: call is streamed twice below.
  auto stream = [&](agent::StreamEvent ev) {
    bus->Emit(base::Context::Background(), agent::kOriginAgent, agent::kEventStream, {}, std::move(ev));
  };
  agent::StreamEvent edit;
  edit.Type = "tool_result";
  edit.ToolName = "code_edit";
  // Zero counts are left out of the event: with 0 added and 4 deleted only lines_deleted is
  // expected.
  edit.CodeEditLinesAdded = 0;
  edit.CodeEditLinesDeleted = 4;
  stream(edit);
  agent::StreamEvent read;
  read.Type = "tool_result";
  read.ToolName = "read_file";
  read.CodeEditLinesAdded = 3;  // only code edits report sizes
  stream(read);
  agent::StreamEvent quiet_error;
  quiet_error.Type = "error";  // no error attached: nothing
  stream(quiet_error);
  agent::StreamEvent error;
  error.Type = "error";
  error.Error = base::Error("model went away");
  stream(error);
  agent::StreamEvent call;
  call.Type = "tool_call_complete";
  call.ToolName = "shell";
  stream(call);
  agent::StreamEvent cp;
  cp.Type = "checkpoint_created";
  cp.CheckpointTurn = 2;
  cp.CheckpointFiles = agent::Share(std::vector<std::string>{"a", "b"});
  cp.CheckpointLinesAdded = 5;
  cp.CheckpointLinesRemoved = 1;
  stream(cp);
  // Five of these six types become events; "text_delta" must give none, and "complete" is reported
  // as desktop_run_completed.
  for (const char* t : {"complete", "compaction_started", "compaction_complete", "plan_mode_entered",
                        "plan_mode_exited", "text_delta"}) {
    agent::StreamEvent e;
    e.Type = t;
    stream(e);
  }
  // A plan acceptance whose payload is not a PlanAcceptResult gives no event. Only the next one is
  // counted, which is why the expected list holds a single desktop_plan_accept.
  bus->Emit(base::Context::Background(), agent::kOriginUI, agent::kEventPlanAccept, {}, std::monostate{});
  bus->Emit(base::Context::Background(), agent::kOriginUI, agent::kEventPlanAccept, {},
            agent::PlanAcceptResult{true, "", false});
  bus->Emit(base::Context::Background(), agent::kOriginUI, agent::kEventConfirmation, {},
            agent::ConfirmationPayload{true, "c1"});
  bus->Emit(base::Context::Background(), agent::kOriginUI, agent::kEventPlanConfirm, {}, true);
  bus->Emit(base::Context::Background(), agent::kOriginUI, agent::kEventQuestionnaire, {},
            agent::QuestionnairePayload{});
  // Feedback has no entry in the expected list, so this emit must leave no event.
  bus->Emit(base::Context::Background(), agent::kOriginUI, agent::kEventFeedback, {}, agent::FeedbackPayload{});
  // Delivery is synchronous; after the removal nothing more is heard.
  remove();
  stream(call);
  consumer->Close(2s);

  std::vector<std::pair<std::string, nlohmann::json>> got;
  for (const auto& e : fake.Events()) {
    EXPECT_EQ(e["distinct_id"], "user-7");
    const auto& p = e["properties"];
    EXPECT_EQ(p.begin().key(), "$geoip_disable");
    EXPECT_EQ(p["$geoip_disable"], false);
    EXPECT_EQ(p["source"], "desktop-0.0.15");
    EXPECT_EQ(p["$groups"], nlohmann::json({{"team", "team-9"}}));
    // The three shared properties were checked above; they are removed from a copy so that the
    // expected list names only what each event adds.
    nlohmann::json own = p;
    own.erase("$geoip_disable");
    own.erase("source");
    own.erase("$groups");
    got.emplace_back(e["event"].get<std::string>(), own);
  }
  // The order matters, since the vectors are compared element by element. The confirmation's "c1"
  // must not appear among its properties, and the session's duration is 0 because the consumer was
  // given no application context.
  const std::vector<std::pair<std::string, nlohmann::json>> want = {
      {"desktop_session_start", nlohmann::json::object()},
      {"desktop_tool_result", {{"tool_name", "code_edit"}, {"lines_deleted", 4}}},
      {"desktop_tool_result", {{"tool_name", "read_file"}}},
      {"desktop_error", {{"message", "model went away"}}},
      {"desktop_tool_call", {{"tool_name", "shell"}}},
      {"desktop_checkpoint", {{"checkpoint_turn", 2}, {"file_count", 2}, {"lines_added", 5}, {"lines_removed", 1}}},
      {"desktop_run_completed", nlohmann::json::object()},
      {"desktop_compaction_started", nlohmann::json::object()},
      {"desktop_compaction_complete", nlohmann::json::object()},
      {"desktop_plan_mode_entered", nlohmann::json::object()},
      {"desktop_plan_mode_exited", nlohmann::json::object()},
      {"desktop_plan_accept", {{"accepted", true}}},
      {"desktop_confirmation", nlohmann::json::object()},
      {"desktop_plan_confirm", nlohmann::json::object()},
      {"desktop_questionnaire_response", nlohmann::json::object()},
      {"desktop_session_end", {{"duration_seconds", 0}}},
  };
  EXPECT_EQ(got, want);
}

TEST(AnalyticsConsumer, TextPredictionsAnonymousAndUngroupedWithoutATeam) {
  IngestionFake fake;
  auto ctx = context::NewContext();
  // Puts the start three seconds back, so the session end has a duration to report, at least 3,
  // without the test waiting.
  ctx->WithStartTime(std::chrono::system_clock::now() - 3s);
  auto consumer = NewDesktopTelemetryConsumer(nullptr, ctx, " ", fake.Setup());
  textprediction::TelemetryRecord rec;
  rec.Status = "accepted";
  rec.Suggestion = "secret words";
  consumer->CaptureTextPrediction(rec);
  consumer->Close(2s);
  consumer->Close(2s);  // once only
  auto events = fake.Events();
  // Start, prediction and end: a second end from the repeated Close would make four.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1]["event"], "desktop_text_prediction");
  EXPECT_EQ(events[1]["properties"]["status"], "accepted");
  // Searches the whole serialized properties, so the suggested text would be found under whatever
  // key it was sent.
  EXPECT_EQ(events[1]["properties"].dump().find("secret words"), std::string::npos);
  for (const auto& e : events) {
    EXPECT_EQ(e["distinct_id"], "anonymous");
    EXPECT_FALSE(e["properties"].contains("$groups"));
    EXPECT_FALSE(e["properties"].contains("source"));  // a blank version gives no source
  }
  EXPECT_EQ(events[2]["event"], "desktop_session_end");
  EXPECT_GE(events[2]["properties"]["duration_seconds"].get<int>(), 3);
}

// The start-up hook sends the session's start; shut-down closes the consumer
// after the runtimes, and the end arrives before it returns.
TEST(AnalyticsConsumer, StartupAndShutdownSendTheSessionsEnds) {
  const testing::TempDir tmp("desktop-analytics");
  const fs::path& base = tmp.Path();
  fs::create_directories(base / "home");
  // Put back on every way out: a SHELL of /bin/true left behind makes every
  // later shell in this process exit at once without running its command.
  SavedEnv saved_env{"VORLAN_DESKTOP_DATA_DIR", "HOME", "SHELL"};
  ::setenv("VORLAN_DESKTOP_DATA_DIR", (base / "data").c_str(), 1);
  ::setenv("HOME", (base / "home").c_str(), 1);
  ::setenv("SHELL", "/bin/true", 1);
  IngestionFake fake;
  auto app = NewApp({});
  // Has to be set before ServiceStartup, which builds the consumer; set later, it would miss the
  // session start.
  app->Lifecycle().telemetryClientSetup = fake.Setup();
  app->AttachWindowRuntime(std::make_shared<shell::RecordingShell>(), nullptr);
  ASSERT_TRUE(app->Lifecycle().ServiceStartup(base::Context::Background()).has_value());
  ASSERT_TRUE(app->Lifecycle().telemetryConsumer);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(app->Lifecycle().ServiceShutdown().has_value());
  // The end goes out at shutdown, not at the next 60 s flush: the cap only
  // tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  auto events = fake.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["event"], "desktop_session_start");
  // The whole object is compared: nobody is signed in under the fresh home, so there must be no
  // "$groups" beside the source.
  EXPECT_EQ(events[0]["properties"], nlohmann::json({{"$geoip_disable", false}, {"source", "desktop-0.0.15"}}));
  EXPECT_EQ(events[0]["distinct_id"], "anonymous");
  EXPECT_EQ(events[1]["event"], "desktop_session_end");
}

}  // namespace
}  // namespace vorlan::desktop::app
